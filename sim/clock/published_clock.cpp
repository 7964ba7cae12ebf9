#include "sim/clock/published_clock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "sim/clock/descriptor_message.h"

namespace ptz_sim {
namespace {

constexpr std::size_t kFileBytes = 64 * 1024;
static_assert(sizeof(PublishedClock) <= kFileBytes, "the clock fits its file");

constexpr clockid_t kBaseClocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC,
                                     CLOCK_BOOTTIME, CLOCK_TAI};

std::string Why(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

}  // namespace

PublishedClock* CreatePublishedClock(const std::string& path,
                                     std::string* error) {
  // Made here, never taken over: in a shared /tmp, a file or link put
  // there by someone else could be written by them, or make us write where
  // it points. 0600: no other user reads or moves a run's time.
  const int fd = open(path.c_str(),
                      O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = errno == EEXIST
                 ? path + " exists: name a path ptz-sim can create itself"
                 : Why("cannot create", path);
    return nullptr;
  }
  if (ftruncate(fd, kFileBytes) != 0) {
    *error = Why("cannot size", path);
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  void* map =
      mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *error = Why("cannot map", path);
    return nullptr;
  }
  return SetUpPublishedClock(map);
}

PublishedClock* CreateSharedClock(int* fd_out, std::string* error) {
  // In memory, named nowhere: it ends with the last process that maps it,
  // and sealed at its size, so that no process that holds it can take its
  // pages away from under the simulator (SIGBUS).
  const int fd = static_cast<int>(syscall(SYS_memfd_create, "ptz-sim-clock",
                                          MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (fd < 0) {
    *error = Why("cannot make", "the clock's memory");
    return nullptr;
  }
  if (fchmod(fd, 0600) != 0 || ftruncate(fd, kFileBytes) != 0 ||
      fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    *error = Why("cannot size and seal", "the clock's memory");
    close(fd);
    return nullptr;
  }
  void* map =
      mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = Why("cannot map", "the clock's memory");
    close(fd);
    return nullptr;
  }
  *fd_out = fd;
  return SetUpPublishedClock(map);
}

PublishedClock* SetUpPublishedClock(void* map) {
  auto* clock = new (map) PublishedClock;
  clock->now_ns.store(0);
  clock->simulator_pid.store(static_cast<std::int32_t>(getpid()));
  // Whole seconds: a program that reads the time as floating seconds and
  // rounds a timeout up (Python's selectors do) gets the same rounding on
  // every run only when the start has no fraction of a second that differs
  // from run to run.
  for (int i = 0; i < 4; ++i) {
    timespec ts{};
    clock_gettime(kBaseClocks[i], &ts);
    clock->base_ns[i].store(ts.tv_sec * 1000000000LL);
  }
  clock->magic.store(kPublishedClockMagic, std::memory_order_release);
  return clock;
}

int BaseOf(int clock_id) {
  switch (clock_id) {
    case CLOCK_REALTIME:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_REALTIME_ALARM:
      return 0;
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_MONOTONIC_COARSE:
      return 1;
    case CLOCK_BOOTTIME:
    case CLOCK_BOOTTIME_ALARM:
      return 2;
    case CLOCK_TAI:
      return 3;
    default:
      return -1;
  }
}

void PublishTime(PublishedClock* clock, std::int64_t now_ns) {
  clock->now_ns.store(now_ns);
  clock->moves.fetch_add(1);
  FutexWakeAll(&clock->moves);
}

bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen,
               std::int64_t timeout_ns) {
  timespec timeout{};
  if (timeout_ns >= 0) {
    timeout.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
    timeout.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
  }
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAIT,
                 seen, timeout_ns >= 0 ? &timeout : nullptr, nullptr, 0) == 0;
}

void FutexWakeAll(std::atomic<std::uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), FUTEX_WAKE,
          INT_MAX, nullptr, nullptr, 0);
}

PublishedClock* OpenPublishedClock(const char* path, std::string* error) {
  const int fd = open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = Why("cannot open", path);
    return nullptr;
  }
  PublishedClock* clock = MapPublishedClock(fd, path, error);
  close(fd);
  return clock;
}

PublishedClock* MapPublishedClock(int fd, const std::string& what,
                                  std::string* error) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileBytes) ||
      st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    *error = what + " is not a published clock";
    return nullptr;
  }
  void* map =
      mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) {
    *error = Why("cannot map", what);
    return nullptr;
  }
  auto* clock = static_cast<PublishedClock*>(map);
  if (clock->magic.load(std::memory_order_acquire) != kPublishedClockMagic) {
    munmap(map, kFileBytes);
    *error = what + " is not a published clock";
    return nullptr;
  }
  return clock;
}

PublishedClock* OpenRunClock(std::string* error) {
  error->clear();
  const char* name = std::getenv("PTZ_SIM_CLOCK_SOCKET");
  if (name != nullptr && *name != '\0') return ReceiveSharedClock(name, error);
  const char* path = std::getenv("PTZ_SIM_CLOCK_FILE");
  if (path != nullptr && *path != '\0') return OpenPublishedClock(path, error);
  return nullptr;
}

PublishedClock* ReceiveSharedClock(const char* name, std::string* error) {
  const std::string what = std::string("the run's clock @") + name;
  sockaddr_un address;
  const socklen_t address_length = AbstractAddress(name, &address);
  if (address_length == 0) {
    *error = what + ": no such name";
    return nullptr;
  }
  const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    *error = Why("cannot reach", what);
    return nullptr;
  }
  const timeval bound{5, 0};
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  ucred peer{};
  socklen_t peer_length = sizeof peer;
  if (connect(sock, reinterpret_cast<const sockaddr*>(&address),
              address_length) != 0 ||
      getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &peer, &peer_length) != 0) {
    *error = errno == ECONNREFUSED
                 ? "the simulator has gone: nobody hands out " + what
                 : Why("cannot reach", what);
    close(sock);
    return nullptr;
  }
  // Another user's name, made first, is not our simulator's.
  if (peer.uid != geteuid()) {
    close(sock);
    *error = what + " is another user's";
    return nullptr;
  }
  DescriptorMessage message;
  const ssize_t n = recvmsg(sock, message.get(), MSG_CMSG_CLOEXEC);
  close(sock);
  if (n <= 0) {
    // Closed (or reset) as the simulator ended, or no answer in time.
    *error = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)
                 ? what + " sent no clock within 5 s"
                 : "the simulator has gone: nobody hands out " + what;
    return nullptr;
  }
  const int fd = message.Received();
  if (n != 1 || fd < 0) {
    if (fd >= 0) close(fd);
    *error = what + " sent no clock";
    return nullptr;
  }
  // Sealed at its size, as the simulator made it: nobody can shrink it.
  const int seals = fcntl(fd, F_GET_SEALS);
  PublishedClock* clock = nullptr;
  if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    *error = what + " is not a published clock";
  } else {
    clock = MapPublishedClock(fd, what, error);
  }
  close(fd);
  return clock;
}

}  // namespace ptz_sim
