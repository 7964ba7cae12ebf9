#include "sim/unit/ptz_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ptz_sim {
namespace {

int MotionOf(std::int32_t direction) {
  return direction == PtzUnit::kPosi ? 1 : direction == PtzUnit::kNega ? -1 : 0;
}

// A position as the text log shows it, to a tenth: one a hair below zero
// would print as "-0.0".
double Shown(double position) {
  // Half the last digit shown: -0.04 becomes 0.0, while -0.06 stays and prints as -0.1.
  return std::abs(position) < 0.05 ? 0.0 : position;
}

// Only the limit ahead counts, so an axis at its maximum can still move back, and a stop (motion
// 0) is never refused.
bool AtLimit(double position, int motion, const AxisLimits& limits) {
  return (motion > 0 && position >= limits.max) ||
         (motion < 0 && position <= limits.min);
}

int Sign(double value) { return (value > 0) - (value < 0); }

// A stepping axis's time per step, in whole nanoseconds so that steps land
// at the same instants however often the axis is looked at.
std::chrono::nanoseconds StepTime(const AxisLimits& limits) {
  return std::chrono::nanoseconds(
      std::max<long long>(1, std::llround(limits.step / limits.rate * 1e9)));
}

// How near a travelling axis must come to its goal to be there: what a
// last nanosecond's rounding may leave.
constexpr double kArrived = 1e-9;

}  // namespace

PtzUnit::PtzUnit(Clock clock, UnitProfile profile)
    : profile_(std::move(profile)), clock_(std::move(clock)) {
  MutexLock lock(&mutex_);
  HomeAtOnce(clock_());
}

PtzUnit::AxisModel PtzUnit::Still(const AxisLimits& limits, double position,
                                  std::chrono::steady_clock::time_point now) {
  AxisModel axis;
  axis.limits = limits;
  axis.position = position;
  axis.since = now;
  return axis;
}

void PtzUnit::HomeAtOnce(std::chrono::steady_clock::time_point now) {
  pan_ = Still(profile_.pan, profile_.pan.home, now);
  tilt_ = Still(profile_.tilt, profile_.tilt.home, now);
  zoom_ = Still(profile_.zoom, profile_.zoom.home, now);
  focus_ = profile_.focus_home;
}

PtzUnit::AxisModel& PtzUnit::Model(Axis axis) {
  switch (axis) {
    case Axis::kPan:
      return pan_;
    case Axis::kTilt:
      return tilt_;
    case Axis::kZoom:
      break;
  }
  // Zoom leaves the switch for this return, which gives every path a result.
  return zoom_;
}

void PtzUnit::Advance(AxisModel& axis,
                      std::chrono::steady_clock::time_point now) {
  if (now <= axis.since) return;
  const AxisLimits& limits = axis.limits;
  const double seconds =
      std::chrono::duration<double>(now - axis.since).count();
  if (axis.goal.has_value()) {
    // Travelling home after a reset: at its rate, no ramp.
    const double left = *axis.goal - axis.position;
    const double travel = limits.rate * seconds;
    if (travel >= std::abs(left) - kArrived) {
      axis.position = *axis.goal;
      axis.goal.reset();
    } else {
      axis.position += Sign(left) * travel;
    }
  } else if (limits.step > 0) {
    if (axis.motion != 0) {
      // Whole steps only; the time into the next one is kept.
      const std::chrono::nanoseconds each = StepTime(limits);
      const auto steps = (now - axis.since) / each;
      axis.position =
          std::clamp(axis.position +
                         static_cast<double>(axis.motion * steps) * limits.step,
                     limits.min, limits.max);
      axis.since += steps * each;
      if (!AtLimit(axis.position, axis.motion, limits)) return;
      axis.motion = 0;
    }
  } else if (limits.ramp_ms == 0) {
    if (axis.motion != 0) {
      axis.position =
          std::clamp(axis.position + axis.motion * limits.rate * seconds,
                     limits.min, limits.max);
      if (AtLimit(axis.position, axis.motion, limits)) axis.motion = 0;
    }
  } else {
    // Toward the driven speed at an even acceleration, in pieces within
    // which the axis keeps one direction, so that a limit met inside one
    // is seen at its end.
    const double accel = limits.rate * 1000.0 / limits.ramp_ms;
    const double target = axis.motion * limits.rate;
    double left = seconds;
    double& v = axis.velocity;
    while (left > 0) {
      if (v == target) {
        axis.position += v * left;
        left = 0;
      } else {
        const double next = v != 0 && Sign(target) != Sign(v) ? 0.0 : target;
        const double dir = Sign(next - v);
        const double need = std::abs(next - v) / accel;
        const double take = std::min(left, need);
        axis.position += v * take + 0.5 * dir * accel * take * take;
        v = take >= need ? next : v + dir * accel * take;
        left -= take;
      }
      // The end stop: no ramp down at it.
      if (axis.position >= limits.max || axis.position <= limits.min) {
        const int into = axis.position >= limits.max ? 1 : -1;
        axis.position = std::clamp(axis.position, limits.min, limits.max);
        if (Sign(v) == into) v = 0;
        if (axis.motion == into) axis.motion = 0;
      }
    }
  }
  axis.since = now;
}

AxisState PtzUnit::Snapshot(AxisModel axis,
                            std::chrono::steady_clock::time_point now) {
  Advance(axis, now);
  AxisState state{axis.position, 0, 0.0};
  if (axis.goal.has_value()) {
    state.motion = Sign(*axis.goal - axis.position);
    state.speed = axis.limits.rate;
  } else if (axis.limits.step > 0 || axis.limits.ramp_ms == 0) {
    state.motion = axis.motion;
    state.speed = axis.motion != 0 ? axis.limits.rate : 0.0;
  } else {
    // Ramping down after a stop still moves it.
    state.motion = axis.velocity != 0 ? Sign(axis.velocity) : axis.motion;
    state.speed = std::abs(axis.velocity);
  }
  return state;
}

bool PtzUnit::Move(Axis axis, std::int32_t direction) {
  if (direction < PtzUnit::kNega || direction > PtzUnit::kPosi) return false;
  MutexLock lock(&mutex_);
  AxisModel& model = Model(axis);
  const auto now = clock_();
  Advance(model, now);
  const int motion = MotionOf(direction);
  if (model.goal.has_value()) {
    // A command takes the axis over from its travel home.
    model.velocity = Sign(*model.goal - model.position) * model.limits.rate;
    model.goal.reset();
  }
  if (AtLimit(model.position, motion, model.limits)) {
    model.motion = 0;
    model.velocity = 0;
    return profile_.into_limit_answers_true;
  }
  // A stepping axis starts a new step when it changes direction.
  if (model.motion != motion) model.since = now;
  model.motion = motion;
  return true;
}

bool PtzUnit::Focus(std::int64_t steps) {
  MutexLock lock(&mutex_);
  const std::int64_t min = profile_.focus_min;
  const std::int64_t max = profile_.focus_max;
  if ((steps > 0 && focus_ >= max) || (steps < 0 && focus_ <= min)) {
    return profile_.into_limit_answers_true;
  }
  // Clamp in steps: the whole int64 range is valid input.
  if (steps > 0) {
    focus_ = steps >= max - focus_ ? max : focus_ + steps;
  } else if (steps < 0) {
    focus_ = steps <= min - focus_ ? min : focus_ + steps;
  }
  return true;
}

bool PtzUnit::Light(bool on) {
  if (!profile_.lamp) return false;
  MutexLock lock(&mutex_);
  light_ = on;
  return true;
}

bool PtzUnit::Reset() {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  if (!profile_.reset_travels) {
    HomeAtOnce(now);
    return true;
  }
  for (AxisModel* axis : {&pan_, &tilt_, &zoom_}) {
    Advance(*axis, now);
    const double home = axis->limits.home;
    *axis = Still(axis->limits, axis->position, now);
    if (axis->position != home) axis->goal = home;
  }
  focus_ = profile_.focus_home;
  return true;
}

std::chrono::nanoseconds PtzUnit::UntilHome() const {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  double seconds = 0;
  for (const AxisModel* axis : {&pan_, &tilt_, &zoom_}) {
    AxisModel at = *axis;
    Advance(at, now);
    if (!at.goal.has_value()) continue;
    seconds =
        std::max(seconds, std::abs(*at.goal - at.position) / at.limits.rate);
  }
  // A profile's slowest travel is far less than a day: the cap only keeps
  // the sum in range.
  return std::chrono::nanoseconds(
      static_cast<long long>(std::ceil(std::min(seconds, 86400.0) * 1e9)));
}

void PtzUnit::PowerOn() {
  MutexLock lock(&mutex_);
  HomeAtOnce(clock_());
  light_ = false;
}

void PtzUnit::Put(const UnitPreset& preset) {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  const std::pair<AxisModel*, const std::optional<double>*> axes[] = {
      {&pan_, &preset.pan}, {&tilt_, &preset.tilt}, {&zoom_, &preset.zoom}};
  for (const auto& [axis, value] : axes) {
    if (!value->has_value()) continue;
    *axis = Still(axis->limits,
                  std::clamp(**value, axis->limits.min, axis->limits.max), now);
  }
  if (preset.focus.has_value()) {
    focus_ = std::clamp(*preset.focus, profile_.focus_min, profile_.focus_max);
  }
  if (preset.light.has_value()) light_ = *preset.light;
}

UnitState PtzUnit::State() const {
  MutexLock lock(&mutex_);
  // One reading for the three axes, so their positions belong to the same instant.
  const auto now = clock_();
  UnitState state;
  state.pan = Snapshot(pan_, now);
  state.tilt = Snapshot(tilt_, now);
  state.zoom = Snapshot(zoom_, now);
  state.focus = focus_;
  state.light = light_;
  return state;
}

std::string Describe(const UnitState& state) {
  char text[256];
  auto motion = [](const AxisState& axis, const char* unit) {
    char part[48] = "";
    if (axis.motion != 0) {
      std::snprintf(part, sizeof part, " moving %+g%s/s",
                    axis.motion * axis.speed, unit);
    }
    return std::string(part);
  };
  std::snprintf(
      text, sizeof text,
      "pan %+.1f°%s | tilt %+.1f°%s | zoom %.1f×%s | focus %lld | light %s",
      Shown(state.pan.position), motion(state.pan, "°").c_str(),
      Shown(state.tilt.position), motion(state.tilt, "°").c_str(),
      Shown(state.zoom.position), motion(state.zoom, "×").c_str(),
      static_cast<long long>(state.focus), state.light ? "on" : "off");
  return text;
}

}  // namespace ptz_sim
