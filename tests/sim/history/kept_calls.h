// Calls for a test to keep in a history: one under a method with the JSON
// a test gives it, or one read from such JSON, its values where it has them
// (the rest as a call that never set them).
#ifndef TESTS_SIM_HISTORY_KEPT_CALLS_H_
#define TESTS_SIM_HISTORY_KEPT_CALLS_H_

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/history/kept_call.h"

namespace ptz_test {

// A call of `method` whose JSON is `json`.
inline ptz_sim::KeptCall Kept(const std::string& method, std::string json) {
  ptz_sim::KeptCall kept;
  kept.method = method;
  kept.json = std::move(json);
  return kept;
}

// A call or service event as the journal writes it, read back.
inline ptz_sim::KeptCall KeptFromJson(const std::string& text) {
  const nlohmann::json json = nlohmann::json::parse(text);
  ptz_sim::KeptCall kept;
  if (json.contains("event")) {
    kept.kind = json["event"] == "up" ? ptz_sim::KeptCall::Kind::kServiceUp
                                      : ptz_sim::KeptCall::Kind::kServiceDown;
  }
  kept.method = json.value("method", "");
  kept.argument = json.value("argument", "");
  kept.ok = json.value("ok", false);
  kept.code = json.value("code", 0);
  kept.message = json.value("message", "");
  kept.state = json.value("state", false);
  kept.t = json.value("t", std::int64_t{0});
  const nlohmann::json unit = json.value("unit", nlohmann::json::object());
  kept.unit.pan = unit.value("pan", 0.0);
  kept.unit.tilt = unit.value("tilt", 0.0);
  kept.unit.zoom = unit.value("zoom", 1.0);
  kept.unit.focus = unit.value("focus", std::int64_t{0});
  kept.unit.light = unit.value("light", false);
  const nlohmann::json motion = unit.value("motion", nlohmann::json::object());
  kept.unit.pan_motion = motion.value("pan", 0);
  kept.unit.tilt_motion = motion.value("tilt", 0);
  kept.unit.zoom_motion = motion.value("zoom", 0);
  kept.json = text;
  return kept;
}

}  // namespace ptz_test

#endif  // TESTS_SIM_HISTORY_KEPT_CALLS_H_
