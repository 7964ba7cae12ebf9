#include "sim/clock/published_clock.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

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
  auto* clock = new (map) PublishedClock;
  clock->now_ns.store(0);
  clock->simulator_pid.store(static_cast<std::int32_t>(getpid()));
  for (int i = 0; i < 4; ++i) {
    timespec ts{};
    clock_gettime(kBaseClocks[i], &ts);
    clock->base_ns[i].store(ts.tv_sec * 1000000000LL + ts.tv_nsec);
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
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileBytes) ||
      st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
    close(fd);
    *error = std::string(path) + " is not a published clock";
    return nullptr;
  }
  void* map =
      mmap(nullptr, kFileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *error = Why("cannot map", path);
    return nullptr;
  }
  auto* clock = static_cast<PublishedClock*>(map);
  if (clock->magic.load(std::memory_order_acquire) != kPublishedClockMagic) {
    munmap(map, kFileBytes);
    *error = std::string(path) + " is not a published clock";
    return nullptr;
  }
  return clock;
}

}  // namespace ptz_sim
