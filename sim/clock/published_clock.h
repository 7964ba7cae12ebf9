// A manual clock's time, published in a small file that every process of a
// run maps: the time library adds it to each clock read, so a child reads
// what its parent reads, and a sleep that moved the clock on is seen at
// once by everyone. The simulator writes it; readers map it read-only.
#ifndef SIM_CLOCK_PUBLISHED_CLOCK_H_
#define SIM_CLOCK_PUBLISHED_CLOCK_H_

#include <atomic>
#include <cstdint>
#include <string>

namespace ptz_sim {

struct PublishedClock {
  char magic[8];
  // Milliseconds the clock has been moved on since the simulator started.
  std::atomic<std::int64_t> moved_ms;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free,
              "a clock shared between processes must be lock-free");

// What the file starts with once the simulator has written it.
inline constexpr char kPublishedClockMagic[8] = "ptzclk1";

// Creates `path` (or takes the empty file already there, never through a
// symbolic link), maps it shared and writable, and marks it; moved_ms is 0.
// nullptr, with why, when it cannot.
PublishedClock* CreatePublishedClock(const std::string& path,
                                     std::string* error);

// Maps a published clock read-only; nullptr, with why, when `path` is not
// one (yet).
const PublishedClock* OpenPublishedClock(const char* path, std::string* error);

}  // namespace ptz_sim

#endif  // SIM_CLOCK_PUBLISHED_CLOCK_H_
