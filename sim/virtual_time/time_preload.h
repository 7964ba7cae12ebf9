// What the time library's parts share: its clock, its way to end a
// program, and what its timers tell its waits.
#ifndef SIM_VIRTUAL_TIME_TIME_PRELOAD_H_
#define SIM_VIRTUAL_TIME_TIME_PRELOAD_H_

#include <dlfcn.h>
#include <time.h>

#include <cstdint>
#include <limits>
#include <string>

#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/virtual_time/clock_wait.h"

namespace ptz_sim::preload {

inline constexpr std::int64_t kNsPerSecond = 1000 * 1000 * 1000;
inline constexpr std::int64_t kNsPerMs = 1000 * 1000;
// How far the clock goes: its hundred years.
inline constexpr std::int64_t kClockEndNs = SimClock::kMaxMillis * kNsPerMs;

// The C library's own `name`, behind ours.
template <typename F>
void Load(F* f, const char* name) {
  *f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

// A timespec in nanoseconds, no further than the most 64 bits hold.
inline std::int64_t Ns(const timespec& ts) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (ts.tv_sec > (kMax - ts.tv_nsec) / kNsPerSecond) return kMax;
  return ts.tv_sec * kNsPerSecond + ts.tv_nsec;
}

inline timespec Timespec(std::int64_t ns) {
  return {static_cast<time_t>(ns / kNsPerSecond),
          static_cast<long>(ns % kNsPerSecond)};
}

// A time span or a point the kernel takes.
inline bool Valid(const timespec& ts) {
  return ts.tv_sec >= 0 && ts.tv_nsec >= 0 && ts.tv_nsec < kNsPerSecond;
}
inline bool Valid(const timespec* ts) { return ts != nullptr && Valid(*ts); }

// The run's clock; nullptr where calls are carried out on the real one
// (outside a run, or in a program that keeps its own time).
PublishedClock* Simulated();

// Set in a program that keeps its own time (a ptz-sim started inside a
// run): everything it does is real.
bool PassedOver();

// The clock to wait on: a program outside a run ends with one line.
PublishedClock* ClockToWaitOn();

// Now plus `ns` on `clock`, no further than "forever".
std::int64_t After(PublishedClock* clock, std::int64_t ns);
// What is left of a wait to `deadline_ns`, for a wait a signal cut short.
timespec Left(PublishedClock* clock, std::int64_t deadline_ns);

// Ends the program with one line and status 125.
[[noreturn]] void Die(const std::string& why);
// Dies so: every place of the clock for a waiting thread is taken.
[[noreturn]] void NoWaitingPlace();

// At load: looks up the C library's waits on descriptors.
void LoadDescriptorWaits();

// At load: takes back what survives an exec (the process's alarm) and lets
// go of what does not (its POSIX timers, its timer descriptors).
void SetUpTimers(PublishedClock* clock);

// The timers' tables (the itimer, POSIX timers, timer descriptors) are
// under one lock, taken across fork() so that a child's copy is whole.
class TimersLocked {
 public:
  TimersLocked();
  ~TimersLocked();
  TimersLocked(const TimersLocked&) = delete;
  TimersLocked& operator=(const TimersLocked&) = delete;
};
// Timers of each kind a process may hold at once.
inline constexpr int kTimers = 64;

// Where a timer set to `value` (`absolute` on the clock of `base`) goes
// off, in the run clock's nanoseconds.
std::int64_t DeadlineOf(PublishedClock* clock, int base, bool absolute,
                        const timespec& value);
// A timer's setting now, as timer_gettime() gives it.
itimerspec Setting(const ClockTimer& timer);
// Ends the program: the clock has no place left for a timer.
[[noreturn]] void NoSlot();
// In a child after fork(), under the lock: its parent's timer descriptors
// stay its parent's.
void ForgetTimerFds();

// How many times a timer descriptor has gone off in this process: a wait
// on descriptors that its signal cut short and that sees this change goes
// on waiting, the descriptor now ready.
std::uint32_t TimerFdSignals();

}  // namespace ptz_sim::preload

#endif  // SIM_VIRTUAL_TIME_TIME_PRELOAD_H_
