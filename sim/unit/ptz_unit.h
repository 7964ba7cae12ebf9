// A simulated pan-tilt-zoom unit that moves in time: each axis runs at a
// fixed rate while its motion is on and stops at its limits.
#ifndef SIM_UNIT_PTZ_UNIT_H_
#define SIM_UNIT_PTZ_UNIT_H_

#include <chrono>
#include <cstdint>
#include <functional>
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
  double rate;  // units per second
};

// Limits and rates of the simulated unit.
inline constexpr AxisLimits kPanAxis{-170.0, 170.0, 0.0, 60.0};  // degrees
inline constexpr AxisLimits kTiltAxis{-30.0, 90.0, 0.0, 30.0};   // degrees
inline constexpr AxisLimits kZoomAxis{1.0, 20.0, 1.0,
                                      19.0 / 4.0};  // ×, 4 s end to end
inline constexpr std::int64_t kFocusMin = 0;
inline constexpr std::int64_t kFocusMax = 1000;
inline constexpr std::int64_t kFocusHome = 500;

struct AxisState {
  double position = 0.0;
  int motion = 0;  // -1, 0 or +1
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
  explicit PtzUnit(Clock clock = std::chrono::steady_clock::now);

  // Direction numbers are the protocol's: 0 negative, 1 stop, 2 positive.
  // False, with nothing changed, for any other number or for a move further
  // into a limit the axis already touches.
  bool Move(Axis axis, std::int32_t direction);
  bool Focus(
      std::int64_t steps);  // false when already at the limit it pushes to
  bool Light(bool on);
  bool Reset();  // stops all motion and returns to home
  // Back to how it started: home, still, light off.
  void PowerOn();
  // Puts each given axis where `preset` says, standing still, and focus and
  // light as given; the rest as they are (a moving axis moves on). The
  // values must be in range: the caller checks them.
  void Put(const UnitPreset& preset);

  UnitState State() const;

 private:
  struct AxisModel {
    AxisLimits limits;
    double position;  // at `since`
    int motion;
    std::chrono::steady_clock::time_point since;
  };

  AxisModel& Model(Axis axis) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Brings the axis to `now`: moves it, and stops it at a limit.
  static void Advance(AxisModel& axis,
                      std::chrono::steady_clock::time_point now);
  static AxisState Snapshot(AxisModel axis,
                            std::chrono::steady_clock::time_point now);

  Clock clock_;
  mutable Mutex mutex_;
  AxisModel pan_ ABSL_GUARDED_BY(mutex_);
  AxisModel tilt_ ABSL_GUARDED_BY(mutex_);
  AxisModel zoom_ ABSL_GUARDED_BY(mutex_);
  std::int64_t focus_ ABSL_GUARDED_BY(mutex_) = kFocusHome;
  bool light_ ABSL_GUARDED_BY(mutex_) = false;
};

// "pan +12.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | light off"
std::string Describe(const UnitState& state);

}  // namespace ptz_sim

#endif  // SIM_UNIT_PTZ_UNIT_H_
