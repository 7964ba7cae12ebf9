#include "sim/control/verify_api.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "sim/control/json_body.h"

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

// Why `got` is not `e`; "" when it is (timing aside).
std::string Unlike(const Expected& e, const Json& got) {
  auto field = [&got](const char* name) {
    return got.contains(name) ? got[name] : Json();
  };
  if (!e.event.empty() || got.contains("event")) {
    if (field("event") == e.event) return "";
    return got.contains("event")
               ? "the service " + field("event").get<std::string>() +
                     ", expected " +
                     (e.event.empty() ? "a call of " + e.method
                                      : "the service " + e.event)
               : "a call, expected the service " + e.event;
  }
  if (field("method") != e.method) {
    return "method " + field("method").dump() + ", expected \"" + e.method +
           "\"";
  }
  for (const char* name : {"argument", "ok", "state", "code", "message"}) {
    if (!e.given.contains(name)) continue;
    // A call answered OK has no code: it is 0.
    const Json value = std::string(name) == "code" && field(name).is_null()
                           ? Json(0)
                           : field(name);
    if (value != e.given[name]) {
      return std::string(name) + " " + value.dump() + ", expected " +
             e.given[name].dump();
    }
  }
  return "";
}

// Why `got` came too early or late, after `previous` or on the clock; ""
// when in time.
std::string Untimely(const Expected& e, const Json& previous, const Json& got) {
  const std::int64_t t = got.value("t", std::int64_t{0});
  const auto off_by = [&e](std::int64_t off) {
    return off > e.tolerance_ms || -off > e.tolerance_ms;
  };
  const std::string within = " ± " + std::to_string(e.tolerance_ms) + " ms";
  if (e.given.contains("after_ms")) {
    const std::int64_t after = t - previous.value("t", std::int64_t{0});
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

// Why the unit right after `got` is not as expected; "" when it is.
std::string UnitUnlike(const Expected& e, const Json& got) {
  if (!e.given.contains("unit")) return "";
  const Json& want = e.given["unit"];
  const Json unit = got.contains("unit") ? got["unit"] : Json();
  for (const auto& [name, value] : want.items()) {
    const Json have =
        unit.is_object() && unit.contains(name) ? unit[name] : Json();
    if (name == "motion") {
      // Only the axes given.
      for (const auto& [axis, direction] : value.items()) {
        const Json moving =
            have.is_object() && have.contains(axis) ? have[axis] : Json();
        if (moving != direction) {
          return "unit.motion." + axis + " " + moving.dump() + ", expected " +
                 direction.dump();
        }
      }
      continue;
    }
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
  Json previous;
  // The mismatches found, in order: the first only unless all are asked.
  Json mismatches = Json::array();
  const auto found = [&mismatches, all](Json mismatch) {
    mismatches.push_back(std::move(mismatch));
    return !all;  // done
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    std::string why;
    Json got;
    // Among others: the first call of the expected method that is not it
    // is shown when no call is.
    Json near;
    std::string near_why;
    const std::size_t searched_from = next;
    while (next < listing.calls.size()) {
      got = Json::parse(*listing.calls[next++], nullptr, false);
      why = Unlike(e, got);
      if (why.empty() || exact) break;
      if (near.is_null() && got.value("method", "") == e.method) {
        near = got;
        near_why = why;
      }
    }
    if (got.is_null() || (!why.empty() && !exact)) {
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
      if (!near.is_null()) missing += "; the first of its method: " + near_why;
      if (found(Mismatch(i, e.given, near, missing))) break;
      next = searched_from;  // the next expected one is looked for from here
      continue;
    }
    // The first call that matches counts: when it is off in time or the
    // unit is not as expected, a later one does not make up for it.
    if (why.empty()) why = Untimely(e, previous, got);
    if (why.empty()) why = UnitUnlike(e, got);
    if (!why.empty() && found(Mismatch(i, e.given, got, why))) break;
    previous = got;
  }
  if (mismatches.empty() || all) {
    if (exact && next < listing.calls.size()) {
      found(Mismatch(expected.size(), nullptr,
                     Json::parse(*listing.calls[next], nullptr, false),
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
