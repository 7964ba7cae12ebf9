/*
 * Turns the body of a verify request into a VerifyAsked, or into a 400 at the first rule found
 * broken. ReadVerify() checks the top-level fields, ReadExpected() makes one Expected of each
 * entry in "calls", and ReadUnit() checks an entry's "unit". Verify() and VerifyRefused() both
 * read through here, so they refuse the same requests. An absent optional field leaves its
 * default; whether it was given at all is told only by Expected::given. After a false return,
 * *asked may be partly filled and must not be used.
 */
#include "sim/control/verify_request.h"

#include <limits>

namespace ptz_sim {
namespace {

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
  // Unknown names must stop here: the comparison in verify_api.cpp has no error for them.
  // UnitFieldOf() would give null, and MotionOf() takes any axis but pan and tilt for zoom. An
  // empty object passes and checks nothing.
  if (!KnownFields(unit, {"pan", "tilt", "zoom", "focus", "light", "motion"},
                   where + "unit: ", refusal)) {
    return false;
  }
  // Once ok is false the later tests are skipped, so one message covers every wrong type.
  bool ok = true;
  for (const char* axis : {"pan", "tilt", "zoom", "focus"}) {
    ok = ok && (!unit.contains(axis) || unit[axis].is_number());
  }
  ok = ok && (!unit.contains("light") || unit["light"].is_boolean());
  if (ok && unit.contains("motion")) {
    const Json& motion = unit["motion"];
    if (motion.is_object() && !KnownFields(motion, {"pan", "tilt", "zoom"},
                                           where + "unit.motion: ", refusal)) {
      // Returns at once, so that the general message below does not replace the one naming the
      // unknown axis.
      return false;
    }
    ok = motion.is_object();
    // Read only to check the range; UnitUnlike() compares the JSON in Expected::given.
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
    // A copy, because the parsed body ends with ReadVerify() while Verify() still reads these
    // fields.
    e.given = call;
    if (call.is_object() && call.contains("event")) {
      // The service going down or coming back, placed among the calls.
      if (!KnownFields(call, {"event", "after_ms", "t", "tolerance_ms"}, where,
                       refusal)) {
        return false;
      }
      // A value that is not a string equals neither word, so this refuses wrong types too, and the
      // get below cannot throw.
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
      // The message above replaces whatever MethodValue() put in *refusal, so that the answer says
      // which entry is wrong.
      return false;
    }
    // Only the range counts, the value is dropped. 0 has to be allowed, since FieldOf() gives 0
    // for a call answered OK.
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
    // An absent t stays 0, which is also a valid time; Untimely() tells them apart by e.given.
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
    // value() throws on a wrong type or a non-object, so it has to follow the checks above.
    e.tolerance = call.value("tolerance", 0.0);
    // The first entry may not have after_ms, not even 0, as nothing precedes it; an event counts
    // as an entry. With after_ms 2000 and tolerance_ms 50, Untimely() accepts 1950 to 2050, both
    // ends included.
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

}  // namespace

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
  // Without "report" this compares "first" with "all" and leaves only the first mismatch reported.
  asked->all = body.value("report", "first") == "all";
  // Looked at where it stands, never copied: a body's values are only read.
  static const Json kNoCalls;
  // A missing "calls" is read as null, which is no array and so is refused. An empty array is
  // accepted: with exact, any call after the cursor is then a mismatch at 0; without it, the
  // answer is ok.
  const auto calls = body.find("calls");
  return ReadExpected(calls == body.end() ? kNoCalls : *calls, &asked->expected,
                      refusal);
}

}  // namespace ptz_sim
