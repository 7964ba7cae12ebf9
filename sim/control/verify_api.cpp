#include "sim/control/verify_api.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/control/json_body.h"
#include "sim/history/kept_call.h"

namespace ptz_sim {
namespace {

// An expected call, read and checked.
struct Expected {
  Json given;  // as the request gave it: its fields are what is checked
  std::string method;
  std::string event;  // instead of a call: the service "down" or "up"
  std::int64_t after_ms = 0;
  std::int64_t t = 0;
  std::int64_t tolerance_ms = 0;
  double tolerance = 0;  // of the unit's positions
};

constexpr std::int64_t kNoLimit = std::numeric_limits<std::int64_t>::max();

// The unit an expected call gives: any of its fields, each of its type.
bool ReadUnit(const Json& unit, const std::string& where,
              HttpResponse* refusal) {
  if (!unit.is_object()) {
    *refusal = JsonError(400, where +
                                  "unit: an object of the unit's fields, "
                                  "as the journal has them");
    return false;
  }
  if (!KnownFields(unit, {"pan", "tilt", "zoom", "focus", "light", "motion"},
                   where + "unit: ", refusal)) {
    return false;
  }
  bool ok = true;
  for (const char* axis : {"pan", "tilt", "zoom", "focus"}) {
    ok = ok && (!unit.contains(axis) || unit[axis].is_number());
  }
  ok = ok && (!unit.contains("light") || unit["light"].is_boolean());
  if (ok && unit.contains("motion")) {
    const Json& motion = unit["motion"];
    if (motion.is_object() && !KnownFields(motion, {"pan", "tilt", "zoom"},
                                           where + "unit.motion: ", refusal)) {
      return false;
    }
    ok = motion.is_object();
    std::int64_t direction = 0;
    for (const char* axis : {"pan", "tilt", "zoom"}) {
      ok = ok && (!motion.contains(axis) ||
                  WholeNumber(motion[axis], -1, 1, &direction));
    }
  }
  if (!ok) {
    *refusal = JsonError(400, where +
                                  "unit: pan, tilt, zoom and focus numbers, "
                                  "light true or false, motion of -1, 0 or 1 "
                                  "per axis");
  }
  return ok;
}

bool ReadExpected(const Json& calls, std::vector<Expected>* expected,
                  HttpResponse* refusal) {
  if (!calls.is_array()) {
    *refusal = JsonError(400, "calls: an array of the calls expected");
    return false;
  }
  expected->reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const Json& call = calls[i];
    const std::string where = "calls[" + std::to_string(i) + "]: ";
    Expected e;
    e.given = call;
    if (call.is_object() && call.contains("event")) {
      // The service going down or coming back, placed among the calls.
      if (!KnownFields(call, {"event", "after_ms", "t", "tolerance_ms"}, where,
                       refusal)) {
        return false;
      }
      if (call["event"] != "down" && call["event"] != "up") {
        *refusal = JsonError(400, where +
                                      "event: \"down\" or \"up\", the "
                                      "service going down or coming back");
        return false;
      }
      e.event = call["event"].get<std::string>();
    } else if (!KnownFields(
                   call,
                   {"method", "argument", "ok", "state", "code", "message",
                    "after_ms", "t", "tolerance_ms", "unit", "tolerance"},
                   where, refusal)) {
      return false;
    } else if (!call.contains("method") || !call["method"].is_string() ||
               !MethodValue(call["method"].get<std::string>(), &e.method,
                            refusal)) {
      *refusal = JsonError(400, where +
                                    "method: a method of the service, "
                                    "such as \"pan\" or \"kpdPan\"");
      return false;
    }
    std::int64_t code = 0;
    if ((call.contains("argument") && !call["argument"].is_string()) ||
        (call.contains("ok") && !call["ok"].is_boolean()) ||
        (call.contains("state") && !call["state"].is_boolean()) ||
        (call.contains("code") && !WholeNumber(call["code"], 0, 16, &code)) ||
        (call.contains("message") && !call["message"].is_string())) {
      *refusal = JsonError(400, where +
                                    "argument a string as the journal spells "
                                    "it, ok and state true or false, code "
                                    "0-16, message a string");
      return false;
    }
    if (call.contains("tolerance_ms") && !call.contains("after_ms") &&
        !call.contains("t")) {
      *refusal = JsonError(400, where + "tolerance_ms goes with after_ms or t");
      return false;
    }
    if (call.contains("t") && !WholeNumber(call["t"], 0, kNoLimit, &e.t)) {
      *refusal = JsonError(400, where +
                                    "t: when the call was answered, in whole "
                                    "ms of the simulator's clock");
      return false;
    }
    if (call.contains("unit") && !ReadUnit(call["unit"], where, refusal)) {
      return false;
    }
    if (call.contains("tolerance") &&
        (!call.contains("unit") || !call["tolerance"].is_number() ||
         call["tolerance"].get<double>() < 0)) {
      *refusal = JsonError(400, where +
                                    "tolerance: how far the unit's positions "
                                    "may be off, 0 or more, with unit");
      return false;
    }
    e.tolerance = call.value("tolerance", 0.0);
    if ((call.contains("after_ms") &&
         (i == 0 ||
          !WholeNumber(call["after_ms"], 0, kNoLimit, &e.after_ms))) ||
        (call.contains("tolerance_ms") &&
         !WholeNumber(call["tolerance_ms"], 0, kNoLimit, &e.tolerance_ms))) {
      *refusal = JsonError(400, where +
                                    "after_ms and tolerance_ms: whole "
                                    "milliseconds, 0 or more, from the "
                                    "previous expected call (so not on the "
                                    "first)");
      return false;
    }
    expected->push_back(std::move(e));
  }
  return true;
}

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

Json Mismatch(std::size_t at, const Json& expected, const Json& got,
              const std::string& why) {
  return Json{{"at", at}, {"expected", expected}, {"got", got}, {"why", why}};
}

// A verify request, read whole and checked.
struct VerifyAsked {
  std::int64_t since = 0;
  bool exact = false;
  bool all = false;  // every mismatch, not the first alone
  std::vector<Expected> expected;
};

bool ReadVerify(const HttpRequest& req, VerifyAsked* asked,
                HttpResponse* refusal) {
  Json body;
  if (!BodyObject(req, false, {"since", "calls", "exact", "report"}, &body,
                  refusal)) {
    return false;
  }
  if (body.contains("since") &&
      !WholeNumber(body["since"], 0, std::numeric_limits<std::int64_t>::max(),
                   &asked->since)) {
    *refusal = JsonError(400,
                         "since: the history's cursor, 0 or more (the "
                         "\"next\" of GET /api/calls)");
    return false;
  }
  if (body.contains("exact") && !body["exact"].is_boolean()) {
    *refusal = JsonError(400, "exact: true or false");
    return false;
  }
  asked->exact = body.value("exact", false);
  if (body.contains("report") &&
      (!body["report"].is_string() ||
       (body["report"] != "first" && body["report"] != "all"))) {
    *refusal = JsonError(400, "report: \"first\" (the default) or \"all\"");
    return false;
  }
  asked->all = body.value("report", "first") == "all";
  // Looked at where it stands, never copied: a body's values are only read.
  static const Json kNoCalls;
  const auto calls = body.find("calls");
  return ReadExpected(calls == body.end() ? kNoCalls : *calls, &asked->expected,
                      refusal);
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
