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
  // kPublishedClockMagic once the simulator has set the clock up, stored
  // after moved_ms (release) and read before it (acquire).
  std::atomic<std::uint64_t> magic;
  // Milliseconds the clock has been moved on since the simulator started.
  std::atomic<std::int64_t> moved_ms;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "a clock shared between processes must be lock-free");

// "ptzclk1" as a number: what the file starts with once it is set up.
inline constexpr std::uint64_t kPublishedClockMagic = 0x31'6b'6c'63'7a'74'70;

// Creates `path`, which must not exist (a file or link another user put
// there is refused), for this user alone, maps it shared and writable, and
// marks it; moved_ms is 0. nullptr, with why, when it cannot.
PublishedClock* CreatePublishedClock(const std::string& path,
                                     std::string* error);

// Maps a published clock read-only; nullptr, with why, when `path` is not
// one (yet).
const PublishedClock* OpenPublishedClock(const char* path, std::string* error);

}  // namespace ptz_sim

#endif  // SIM_CLOCK_PUBLISHED_CLOCK_H_
