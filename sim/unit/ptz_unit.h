// A simulated pan-tilt-zoom unit that moves in time: each axis runs at its
// profile's rate while its motion is on and stops at its limits.
#ifndef SIM_UNIT_PTZ_UNIT_H_
#define SIM_UNIT_PTZ_UNIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "sim/base/mutex.h"

namespace ptz_sim {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

enum class Axis { kPan, kTilt, kZoom };

// An axis's range, where it rests, and how fast it moves.
struct AxisLimits {
  double min;
  double max;
  double home;
  double rate;  // units per second at full speed
  // From rest to full speed, and from full speed back to rest, at an even
  // rate; 0: at once.
  std::int64_t ramp_ms = 0;
  // More than 0: moves in steps of this size, each taking step / rate
  // seconds (as optical zooms move); the ramp is then not used.
  double step = 0;
};

// Limits and rates of the default unit.
inline constexpr AxisLimits kPanAxis{-170.0, 170.0, 0.0, 60.0};  // degrees
inline constexpr AxisLimits kTiltAxis{-30.0, 90.0, 0.0, 30.0};   // degrees
inline constexpr AxisLimits kZoomAxis{1.0, 20.0, 1.0,
                                      19.0 / 4.0};  // ×, 4 s end to end
inline constexpr std::int64_t kFocusMin = 0;
inline constexpr std::int64_t kFocusMax = 1000;
inline constexpr std::int64_t kFocusHome = 500;

// What a unit is: its axes' ranges, homes and rates, its focus's range and
// home, and how its driver answers. The default is the unit the simulator
// has always been.
struct UnitProfile {
  std::string name = "default";
  std::string file;  // where it was read from; empty: built in
  AxisLimits pan = kPanAxis;
  AxisLimits tilt = kTiltAxis;
  AxisLimits zoom = kZoomAxis;
  std::int64_t focus_min = kFocusMin;
  std::int64_t focus_max = kFocusMax;
  std::int64_t focus_home = kFocusHome;
  bool lamp = true;  // false: a light command is answered state false
  // A reset: every axis home at once, or each travelling home at its rate
  // (answered at once, or once all are home).
  bool reset_travels = false;
  bool reset_answers_when_home = false;
  // A move further into a limit the axis touches (or a focus past its
  // own): answered state false (false) or state true (true); it moves
  // nothing either way.
  bool into_limit_answers_true = false;
  // What the driver takes to answer each method, by name ("kpdPan"), on
  // the simulator's clock; a method not named answers at once.
  std::map<std::string, std::int64_t> answer_ms;

  const AxisLimits& Limits(Axis axis) const {
    return axis == Axis::kPan ? pan : axis == Axis::kTilt ? tilt : zoom;
  }
};

struct AxisState {
  double position = 0.0;
  int motion = 0;      // -1, 0 or +1
  double speed = 0.0;  // units per second while it moves
};

// Where to put the unit at once: each value given, in its range.
struct UnitPreset {
  std::optional<double> pan;
  std::optional<double> tilt;
  std::optional<double> zoom;
  std::optional<std::int64_t> focus;
  std::optional<bool> light;
};

struct UnitState {
  AxisState pan;
  AxisState tilt;
  AxisState zoom;
  std::int64_t focus = kFocusHome;
  bool light = false;

  bool Moving() const {
    return pan.motion != 0 || tilt.motion != 0 || zoom.motion != 0;
  }
};

// Thread-safe: the gRPC server calls it from several threads at once.
class PtzUnit {
 public:
  explicit PtzUnit(Clock clock = std::chrono::steady_clock::now,
                   UnitProfile profile = UnitProfile());

  // What it is: fixed for its life, read without a lock.
  const UnitProfile& profile() const { return profile_; }

  // The protocol's direction numbers.
  static constexpr std::int32_t kNega = 0;
  static constexpr std::int32_t kStop = 1;
  static constexpr std::int32_t kPosi = 2;

  // `direction` one of them; false, with nothing changed, for any other
  // number or for a move further into a limit the axis already touches.
  bool Move(Axis axis, std::int32_t direction);
  bool Focus(
      std::int64_t steps);  // false when already at the limit it pushes to
  bool Light(bool on);
  // Stops all motion and returns to home, at once or travelling there as
  // the profile says.
  bool Reset();
  // How long until the axes travelling home after a reset are there; 0
  // when none is.
  std::chrono::nanoseconds UntilHome() const;
  // Back to how it started, at once: home, still, light off.
  void PowerOn();
  // Puts each given axis where `preset` says, standing still, and focus and
  // light as given; the rest as they are (a moving axis moves on). The
  // values must be in range: the caller checks them.
  void Put(const UnitPreset& preset);

  UnitState State() const;

 private:
  struct AxisModel {
    AxisLimits limits;
    double position = 0;  // at `since`
    // Units per second, signed, at `since`: a ramped axis's own; the
    // others move at their rate while driven.
    double velocity = 0;
    int motion = 0;  // where it is driven: -1, 0 or +1
    // Travelling to here at its rate (home, after a reset), from rest.
    std::optional<double> goal;
    std::chrono::steady_clock::time_point since;
  };
  // At rest at `position`.
  static AxisModel Still(const AxisLimits& limits, double position,
                         std::chrono::steady_clock::time_point now);

  AxisModel& Model(Axis axis) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Brings the axis to `now`: moves it, and stops it at a limit.
  static void Advance(AxisModel& axis,
                      std::chrono::steady_clock::time_point now);
  static AxisState Snapshot(AxisModel axis,
                            std::chrono::steady_clock::time_point now);
  void HomeAtOnce(std::chrono::steady_clock::time_point now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const UnitProfile profile_;
  Clock clock_;
  mutable Mutex mutex_;
  AxisModel pan_ ABSL_GUARDED_BY(mutex_);
  AxisModel tilt_ ABSL_GUARDED_BY(mutex_);
  AxisModel zoom_ ABSL_GUARDED_BY(mutex_);
  std::int64_t focus_ ABSL_GUARDED_BY(mutex_);
  bool light_ ABSL_GUARDED_BY(mutex_) = false;
};

// "pan +12.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | light off"
std::string Describe(const UnitState& state);

}  // namespace ptz_sim

#endif  // SIM_UNIT_PTZ_UNIT_H_
