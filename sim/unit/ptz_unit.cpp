#include "sim/unit/ptz_unit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace ptz_sim {
namespace {

int MotionOf(std::int32_t direction) {
  return direction == 2 ? 1 : direction == 0 ? -1 : 0;
}

// A position as the text log shows it, to a tenth: one a hair below zero
// would print as "-0.0".
double Shown(double position) {
  return std::abs(position) < 0.05 ? 0.0 : position;
}

bool AtLimit(double position, int motion, const AxisLimits& limits) {
  return (motion > 0 && position >= limits.max) ||
         (motion < 0 && position <= limits.min);
}

}  // namespace

PtzUnit::PtzUnit(Clock clock, UnitProfile profile)
    : profile_(std::move(profile)), clock_(std::move(clock)) {
  const auto now = clock_();
  MutexLock lock(&mutex_);
  pan_ = {profile_.pan, profile_.pan.home, 0, now};
  tilt_ = {profile_.tilt, profile_.tilt.home, 0, now};
  zoom_ = {profile_.zoom, profile_.zoom.home, 0, now};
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
  return zoom_;
}

void PtzUnit::Advance(AxisModel& axis,
                      std::chrono::steady_clock::time_point now) {
  if (axis.motion != 0 && now > axis.since) {
    const double seconds =
        std::chrono::duration<double>(now - axis.since).count();
    axis.position =
        std::clamp(axis.position + axis.motion * axis.limits.rate * seconds,
                   axis.limits.min, axis.limits.max);
    if (AtLimit(axis.position, axis.motion, axis.limits)) axis.motion = 0;
  }
  axis.since = std::max(axis.since, now);
}

AxisState PtzUnit::Snapshot(AxisModel axis,
                            std::chrono::steady_clock::time_point now) {
  Advance(axis, now);
  return {axis.position, axis.motion,
          axis.motion != 0 ? axis.limits.rate : 0.0};
}

bool PtzUnit::Move(Axis axis, std::int32_t direction) {
  if (direction < 0 || direction > 2) return false;
  MutexLock lock(&mutex_);
  AxisModel& model = Model(axis);
  Advance(model, clock_());
  const int motion = MotionOf(direction);
  if (AtLimit(model.position, motion, model.limits)) {
    model.motion = 0;
    return false;
  }
  model.motion = motion;
  return true;
}

bool PtzUnit::Focus(std::int64_t steps) {
  MutexLock lock(&mutex_);
  const std::int64_t min = profile_.focus_min;
  const std::int64_t max = profile_.focus_max;
  if ((steps > 0 && focus_ >= max) || (steps < 0 && focus_ <= min)) {
    return false;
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
  MutexLock lock(&mutex_);
  light_ = on;
  return true;
}

bool PtzUnit::Reset() {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  for (AxisModel* axis : {&pan_, &tilt_, &zoom_}) {
    *axis = {axis->limits, axis->limits.home, 0, now};
  }
  focus_ = profile_.focus_home;
  return true;
}

void PtzUnit::PowerOn() {
  Reset();
  MutexLock lock(&mutex_);
  light_ = false;
}

void PtzUnit::Put(const UnitPreset& preset) {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  const std::pair<AxisModel*, const std::optional<double>*> axes[] = {
      {&pan_, &preset.pan}, {&tilt_, &preset.tilt}, {&zoom_, &preset.zoom}};
  for (const auto& [axis, value] : axes) {
    if (!value->has_value()) continue;
    *axis = {axis->limits,
             std::clamp(**value, axis->limits.min, axis->limits.max), 0, now};
  }
  if (preset.focus.has_value()) {
    focus_ = std::clamp(*preset.focus, profile_.focus_min, profile_.focus_max);
  }
  if (preset.light.has_value()) light_ = *preset.light;
}

UnitState PtzUnit::State() const {
  MutexLock lock(&mutex_);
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
