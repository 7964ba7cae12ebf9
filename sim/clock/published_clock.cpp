#include "sim/clock/published_clock.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

namespace ptz_sim {
namespace {

constexpr std::size_t kFileBytes = 4096;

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
  clock->moved_ms.store(0);
  clock->magic.store(kPublishedClockMagic, std::memory_order_release);
  return clock;
}

const PublishedClock* OpenPublishedClock(const char* path, std::string* error) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = Why("cannot open", path);
    return nullptr;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kFileBytes)) {
    close(fd);
    *error = std::string(path) + " is not a published clock";
    return nullptr;
  }
  void* map = mmap(nullptr, kFileBytes, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) {
    *error = Why("cannot map", path);
    return nullptr;
  }
  const auto* clock = static_cast<const PublishedClock*>(map);
  if (clock->magic.load(std::memory_order_acquire) != kPublishedClockMagic) {
    munmap(map, kFileBytes);
    *error = std::string(path) + " is not a published clock";
    return nullptr;
  }
  return clock;
}

}  // namespace ptz_sim
