// The simulator's time: what moves the unit's axes and what every "t" it
// shows counts. Real by default; manual for tests, where it stands still
// until the control plane moves it on, so that a script's sleeps cost no
// wall time and every position is exact.
#ifndef SIM_CLOCK_SIM_CLOCK_H_
#define SIM_CLOCK_SIM_CLOCK_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "sim/clock/published_clock.h"

namespace ptz_sim {

enum class ClockMode { kReal, kManual };

// "real" or "manual".
const char* ClockName(ClockMode mode);

// Thread-safe: calls, the control plane and the live view read it at once.
class SimClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Source = std::function<TimePoint()>;

  // The longest step Advance() takes: a day.
  static constexpr std::int64_t kMaxStepMs = 24 * 60 * 60 * 1000;
  // How far a manual clock goes: a hundred years, well inside what its
  // time points (nanoseconds since the machine started) can hold.
  static constexpr std::int64_t kMaxMillis = 36500 * kMaxStepMs;

  // Time starts now (by `real`, which tests replace) at t = 0.
  explicit SimClock(ClockMode mode = ClockMode::kReal,
                    Source real = std::chrono::steady_clock::now);

  ClockMode mode() const { return mode_; }

  // Now, on the unit's time line.
  TimePoint Now() const;
  // Now as "t": whole milliseconds since the start.
  std::int64_t Millis() const;
  // Nanoseconds since the start.
  std::int64_t Nanos() const;

  // Manual only: moves time on by `ms`, 1 to kMaxStepMs, and returns true
  // with the time it moved to in *t (where given). False, with nothing
  // changed, on a real clock, a step out of range, or one that would take
  // the clock past kMaxMillis.
  bool Advance(std::int64_t ms, std::int64_t* t = nullptr);
  // Manual only: moves time on to `ns` since the start, when that is later
  // than now and within kMaxMillis; false otherwise, nothing changed.
  // Without `publish` the published clock is left as it was until
  // PublishNow(), so what must happen at that time can happen before any
  // other process sees it.
  bool AdvanceTo(std::int64_t ns, bool publish = true);
  void PublishNow() { Published(); }

  // Manual only, before anyone reads or moves it: from now on each step
  // is also written to `published`, which other processes read. The clock
  // never reads it back, so what another process writes there moves
  // nothing here. False on a real clock.
  bool Publish(PublishedClock* published);

 private:
  // Writes the clock's time to the published clock, where there is one.
  void Published();

  const ClockMode mode_;
  const Source real_;
  const TimePoint started_;
  std::atomic<std::int64_t> manual_ns_{0};
  PublishedClock* published_ = nullptr;
};

}  // namespace ptz_sim

#endif  // SIM_CLOCK_SIM_CLOCK_H_
