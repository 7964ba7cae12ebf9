#include "sim/control/verify_api.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/control/json_body.h"
#include "sim/control/verify_request.h"
#include "sim/history/kept_call.h"

namespace ptz_sim {
namespace {

// A kept call's field as its JSON object has it: null where it has none
// (a call answered OK has no message). Only for what a check compares.
Json FieldOf(const KeptCall& got, const std::string& name) {
  if (name == "argument") return got.argument;
  if (name == "ok") return got.ok;
  if (name == "state") return got.state;
  // A call answered OK has no code: it is 0.
  if (name == "code") return got.ok ? 0 : got.code;
  if (name == "message") return got.ok ? Json() : Json(got.message);
  return Json();
}

// A field's value as an answer shows it: invalid UTF-8 replaced.
std::string Shown(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Why `got` is not `e`; "" when it is (timing aside).
std::string Unlike(const Expected& e, const KeptCall& got) {
  const bool event = got.kind != KeptCall::Kind::kCall;
  if (!e.event.empty() || event) {
    const std::string what =
        got.kind == KeptCall::Kind::kServiceDown ? "down" : "up";
    if (event && what == e.event) return "";
    return event ? "the service " + what + ", expected " +
                       (e.event.empty() ? "a call of " + e.method
                                        : "the service " + e.event)
                 : "a call, expected the service " + e.event;
  }
  if (got.method != e.method) {
    return "method " + Shown(got.method) + ", expected \"" + e.method + "\"";
  }
  for (const char* name : {"argument", "ok", "state", "code", "message"}) {
    if (!e.given.contains(name)) continue;
    Json value = FieldOf(got, name);
    // A message is compared as the journal spells it: invalid UTF-8 there
    // is replaced, and an expected message can only be valid text.
    if (value.is_string() && value != e.given[name]) {
      value = Json::parse(Shown(value), nullptr, false);
    }
    if (value != e.given[name]) {
      return std::string(name) + " " + Shown(value) + ", expected " +
             e.given[name].dump();
    }
  }
  return "";
}

// Why `got` came too early or late, after `previous` (none: the first) or
// on the clock; "" when in time.
std::string Untimely(const Expected& e, const KeptCall* previous,
                     const KeptCall& got) {
  const std::int64_t t = got.t;
  const auto off_by = [&e](std::int64_t off) {
    return off > e.tolerance_ms || -off > e.tolerance_ms;
  };
  const std::string within = " ± " + std::to_string(e.tolerance_ms) + " ms";
  if (e.given.contains("after_ms")) {
    const std::int64_t after = t - (previous == nullptr ? 0 : previous->t);
    if (off_by(after - e.after_ms)) {
      return "came " + std::to_string(after) +
             " ms after the previous expected call, expected " +
             std::to_string(e.after_ms) + within;
    }
  }
  if (e.given.contains("t") && off_by(t - e.t)) {
    return "came at t " + std::to_string(t) + ", expected " +
           std::to_string(e.t) + within;
  }
  return "";
}

// The unit's field `name` right after `got`, as the journal has it.
Json UnitFieldOf(const KeptCall::Unit& unit, const std::string& name) {
  if (name == "pan") return unit.pan;
  if (name == "tilt") return unit.tilt;
  if (name == "zoom") return unit.zoom;
  if (name == "focus") return unit.focus;
  if (name == "light") return unit.light;
  return Json();
}

int MotionOf(const KeptCall::Unit& unit, const std::string& axis) {
  return axis == "pan"    ? unit.pan_motion
         : axis == "tilt" ? unit.tilt_motion
                          : unit.zoom_motion;
}

// Why the unit right after `got` is not as expected; "" when it is.
std::string UnitUnlike(const Expected& e, const KeptCall& got) {
  if (!e.given.contains("unit")) return "";
  const Json& want = e.given["unit"];
  for (const auto& [name, value] : want.items()) {
    if (name == "motion") {
      // Only the axes given.
      for (const auto& [axis, direction] : value.items()) {
        const Json moving = MotionOf(got.unit, axis);
        if (moving != direction) {
          return "unit.motion." + axis + " " + moving.dump() + ", expected " +
                 direction.dump();
        }
      }
      continue;
    }
    const Json have = UnitFieldOf(got.unit, name);
    const bool position = value.is_number();
    const bool same =
        position ? have.is_number() &&
                       std::abs(have.get<double>() - value.get<double>()) <=
                           e.tolerance + 1e-9
                 : have == value;
    if (!same) {
      std::string why =
          "unit." + name + " " + have.dump() + ", expected " + value.dump();
      if (position) why += " ± " + Json(e.tolerance).dump();
      return why;
    }
  }
  return "";
}

// A kept call as an answer shows it: its JSON object, read only for that.
Json Shown(const KeptCall* got) {
  return got == nullptr ? Json() : Json::parse(got->json, nullptr, false);
}

// `at` counts the expected calls from 0. `got` is null when no call can be shown, and `expected`
// is null for a call beyond the last expected one.
Json Mismatch(std::size_t at, const Json& expected, const Json& got,
              const std::string& why) {
  return Json{{"at", at}, {"expected", expected}, {"got", got}, {"why", why}};
}

}  // namespace

bool VerifyRefused(const HttpRequest& req, HttpResponse* refusal) {
  VerifyAsked asked;
  return !ReadVerify(req, &asked, refusal);
}

HttpResponse Verify(const ControlTargets& sim, const HttpRequest& req) {
  VerifyAsked asked;
  HttpResponse refusal;
  if (!ReadVerify(req, &asked, &refusal)) return refusal;
  const std::int64_t since = asked.since;
  const bool exact = asked.exact;
  const bool all = asked.all;
  const std::vector<Expected>& expected = asked.expected;
  const CallHistory::Listing listing =
      sim.history->List("", static_cast<std::uint64_t>(since));
  std::size_t next = 0;  // the next call of the listing to look at
  const KeptCall* previous = nullptr;
  // The mismatches found, in order: the first only unless all are asked.
  Json mismatches = Json::array();
  const auto found = [&mismatches, all](Json mismatch) {
    mismatches.push_back(std::move(mismatch));
    return !all;  // done
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    std::string why;
    const KeptCall* got = nullptr;
    // Among others: the first call of the expected method that is not it
    // is shown when no call is.
    const KeptCall* near = nullptr;
    std::string near_why;
    const std::size_t searched_from = next;
    while (next < listing.calls.size()) {
      got = listing.calls[next++].get();
      why = Unlike(e, *got);
      if (why.empty() || exact) break;
      // An event has no method: for an expected event, another is near.
      const std::string method =
          got->kind == KeptCall::Kind::kCall ? got->method : std::string();
      if (near == nullptr && method == e.method) {
        near = got;
        near_why = why;
      }
    }
    if (got == nullptr || (!why.empty() && !exact)) {
      if (exact) {
        // The rest are missing too: one mismatch says how many came.
        found(Mismatch(i, e.given, nullptr,
                       "no call: only " + std::to_string(i) + " of the " +
                           std::to_string(expected.size()) +
                           " expected calls came"));
        break;
      }
      std::string missing = i == 0 ? "no such call"
                                   : "no such call after the previous "
                                     "expected one";
      if (near != nullptr) missing += "; the first of its method: " + near_why;
      if (found(Mismatch(i, e.given, Shown(near), missing))) break;
      next = searched_from;  // the next expected one is looked for from here
      continue;
    }
    // The first call that matches counts: when it is off in time or the
    // unit is not as expected, a later one does not make up for it.
    if (why.empty()) why = Untimely(e, previous, *got);
    if (why.empty()) why = UnitUnlike(e, *got);
    if (!why.empty() && found(Mismatch(i, e.given, Shown(got), why))) break;
    previous = got;
  }
  if (mismatches.empty() || all) {
    if (exact && next < listing.calls.size()) {
      found(Mismatch(expected.size(), nullptr, Shown(listing.calls[next].get()),
                     "a call after the last expected one"));
    }
  }
  if (!mismatches.empty()) {
    // The first one's fields, as callers have read them, and every one
    // where all were asked for.
    Json answer = Json{{"ok", false}};
    answer.update(mismatches[0]);
    if (all) answer["mismatches"] = std::move(mismatches);
    return JsonAnswer(409, answer);
  }
  return JsonAnswer(200, Json{{"ok", true}});
}

}  // namespace ptz_sim
