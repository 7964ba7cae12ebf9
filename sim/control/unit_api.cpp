/*
 * Answers for the unit and the simulator as JSON, built from what ControlTargets points to. The
 * state has one builder, StateObject, so the plain read, the refusals of a wait, the answer to a
 * change and the live view's event share the same fields. A wait does not block here: State hands
 * back a response whose wait function returns false until it has filled in the answer, and which
 * holds a place from WaitSlots meanwhile.
 */
#include "sim/control/unit_api.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "sim/base/text.h"
#include "sim/control/json_body.h"
#include "sim/control/service_api.h"
#include "sim/control/unit_profile_json.h"
#include "sim/log/command_log.h"

namespace ptz_sim {
namespace {

// The state as /api/state gives it, with the unit as `unit`.
Json StateObject(const ControlTargets& sim, const UnitState& unit) {
  // The counts of calls in flight and failed may be unset and then read as 0; calls_received is
  // called without asking, so it must be set. The unit comes in as an argument, so that a caller
  // answers with the very state it decided on.
  return Json{{"unit", UnitJson(unit)},
              {"calls", sim.calls_received()},
              {"in_flight", sim.calls_in_flight ? sim.calls_in_flight() : 0},
              {"failed", sim.calls_failed ? sim.calls_failed() : 0},
              {"clock", ClockName(sim.clock->mode())},
              {"t", sim.clock->Millis()}};
}

// {"name":NAME,"file":FILE}: which profile the unit is, and where from.
Json ProfileName(const UnitProfile& profile) {
  return Json{{"name", profile.name},
              {"file", profile.file.empty() ? Json() : Json(profile.file)}};
}

// The state, with why it is not the one waited for.
HttpResponse StateRefusal(int status, Json state, const std::string& why) {
  // `state` is a copy, so the error joins the usual fields without changing the caller's object.
  state["error"] = why;
  return JsonAnswer(status, state);
}

}  // namespace

HttpResponse Health(const ControlTargets& sim) {
  return JsonAnswer(200, Json{{"ok", true},
                              {"grpc_port", sim.grpc_port},
                              {"http_port", sim.http_port},
                              {"pid", sim.pid},
                              {"instance", sim.instance},
                              {"unit", ProfileName(sim.unit->profile())}});
}

HttpResponse UnitProfileAnswer(const ControlTargets& sim) {
  const UnitProfile& profile = sim.unit->profile();
  Json answer = ProfileName(profile);
  answer["profile"] = UnitProfileJson(profile);
  return JsonAnswer(200, answer);
}

HttpResponse State(const ControlTargets& sim, const HttpRequest& req,
                   WaitSlots* waits) {
  const bool until = req.HasParam("until");
  if (until && req.Param("until") != "still") {
    return JsonError(
        400, "until: \"still\" (no axis moving), got: " + req.Param("until"));
  }
  std::uint64_t timeout_ms = kMaxWaitMs;
  if (req.HasParam("timeout_ms") &&
      (!until ||
       !ParseDigits(req.Param("timeout_ms"), kMaxWaitMs, &timeout_ms))) {
    return JsonError(400,
                     "timeout_ms: with until=still, how long to wait, 0 "
                     "to " +
                         std::to_string(kMaxWaitMs) +
                         " ms, got: " + req.Param("timeout_ms"));
  }
  // One look serves both the decision and the answer; a second could show an axis that stopped in
  // between.
  const UnitState unit = sim.unit->State();
  const Json state = StateObject(sim, unit);
  if (!until || !unit.Moving()) return JsonAnswer(200, state);
  if (sim.clock->mode() == ClockMode::kManual) {
    return StateRefusal(409, state,
                        "the clock is manual: a moving axis moves on only "
                        "when POST /api/clock/advance moves the clock on");
  }
  const std::string late =
      "still moving after " + std::to_string(timeout_ms) + " ms";
  // A timeout of 0 is a single look: it is answered here and takes no place.
  if (timeout_ms == 0) return StateRefusal(408, state, late);
  std::shared_ptr<void> place = waits->Take();
  if (place == nullptr) return WaitSlots::Refusal();
  HttpResponse res;
  // The lambda's copy of `place` holds it for as long as the wait exists, so nothing here gives it
  // back. `sim` is held by reference and must outlive the response. The deadline is on real time,
  // not on the simulator's clock.
  res.wait = [&sim, place, late,
              deadline = sim.real_now() + std::chrono::milliseconds(
                                              timeout_ms)](HttpResponse* out) {
    // Made into JSON only once it is answered, not at every look.
    const UnitState now = sim.unit->State();
    // Asked before the deadline, so a unit found still at the last look is a 200 even when the
    // time is up.
    if (!now.Moving()) {
      *out = JsonAnswer(200, StateObject(sim, now));
    } else if (sim.real_now() >= deadline) {
      *out = StateRefusal(408, StateObject(sim, now), late);
    } else {
      return false;
    }
    return true;
  };
  return res;
}

HttpResponse PutState(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"pan", "tilt", "zoom", "focus", "light"}, &body,
                  &refusal)) {
    return refusal;
  }
  if (body.empty()) {
    return JsonError(400,
                     "nothing to set: one or more of pan, tilt, zoom, "
                     "focus, light");
  }
  // Filled in field by field and put to the unit only once the last check has passed, so a good
  // pan beside a bad light moves nothing. An empty optional is a field not given.
  UnitPreset preset;
  const UnitProfile& unit = sim.unit->profile();
  const std::pair<const char*, const AxisLimits*> axes[] = {
      {"pan", &unit.pan}, {"tilt", &unit.tilt}, {"zoom", &unit.zoom}};
  // In the order of `axes`: the loop pairs the two by index.
  std::optional<double>* targets[] = {&preset.pan, &preset.tilt, &preset.zoom};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& [name, limits] = axes[i];
    if (!body.contains(name)) continue;
    const Json& value = body[name];
    if (!value.is_number() || value.get<double>() < limits->min ||
        value.get<double>() > limits->max) {
      return JsonError(400, std::string(name) + ": a number from " +
                                JsonText(limits->min) + " to " +
                                JsonText(limits->max));
    }
    *targets[i] = value.get<double>();
  }
  if (body.contains("focus")) {
    std::int64_t focus = 0;
    if (!WholeNumber(body["focus"], unit.focus_min, unit.focus_max, &focus)) {
      return JsonError(400, "focus: a whole number from " +
                                std::to_string(unit.focus_min) + " to " +
                                std::to_string(unit.focus_max));
    }
    preset.focus = focus;
  }
  if (body.contains("light")) {
    if (!body["light"].is_boolean()) {
      return JsonError(400, "light: true or false");
    }
    preset.light = body["light"].get<bool>();
  }
  sim.unit->Put(preset);
  return JsonAnswer(200, StateObject(sim, sim.unit->State()));
}

std::string StateJson(const ControlTargets& sim) {
  return JsonText(StateObject(sim, sim.unit->State()));
}

HttpResponse Reset(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, true, {}, &body, &refusal)) return refusal;
  sim.faults->Restore();
  std::string error;
  // A service that cannot listen ends the reset here: the faults are restored by then, the unit
  // and the history still untouched.
  if (!sim.service->SetServing(true, &error)) {
    return CannotListen(error);
  }
  sim.unit->PowerOn();
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
