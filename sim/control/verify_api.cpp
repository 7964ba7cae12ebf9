#include "verify_api.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "json_body.h"

namespace ptz_sim {
namespace {

// An expected call, read and checked.
struct Expected {
  Json given;  // as the request gave it: its fields are what is checked
  std::string method;
  std::int64_t after_ms = 0;
  std::int64_t tolerance_ms = 0;
};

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
    if (!KnownFields(call,
                     {"method", "argument", "ok", "state", "code", "after_ms",
                      "tolerance_ms"},
                     where, refusal)) {
      return false;
    }
    Expected e;
    e.given = call;
    if (!call.contains("method") || !call["method"].is_string() ||
        !MethodValue(call["method"].get<std::string>(), &e.method, refusal)) {
      *refusal = JsonError(400, where +
                                    "method: a method of the service, "
                                    "such as \"pan\" or \"kpdPan\"");
      return false;
    }
    std::int64_t code = 0;
    if ((call.contains("argument") && !call["argument"].is_string()) ||
        (call.contains("ok") && !call["ok"].is_boolean()) ||
        (call.contains("state") && !call["state"].is_boolean()) ||
        (call.contains("code") && !WholeNumber(call["code"], 0, 16, &code))) {
      *refusal = JsonError(400, where +
                                    "argument a string as the journal spells "
                                    "it, ok and state true or false, code "
                                    "0-16");
      return false;
    }
    if (call.contains("tolerance_ms") && !call.contains("after_ms")) {
      *refusal = JsonError(400, where + "tolerance_ms goes with after_ms");
      return false;
    }
    if (call.contains("after_ms") &&
        (i == 0 ||
         !WholeNumber(call["after_ms"], 0,
                      std::numeric_limits<std::int64_t>::max(), &e.after_ms) ||
         (call.contains("tolerance_ms") &&
          !WholeNumber(call["tolerance_ms"], 0,
                       std::numeric_limits<std::int64_t>::max(),
                       &e.tolerance_ms)))) {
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
  if (field("method") != e.method) {
    return "method " + field("method").dump() + ", expected \"" + e.method +
           "\"";
  }
  for (const char* name : {"argument", "ok", "state", "code"}) {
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

// Why `got` came too early or late after `previous`; "" when in time.
std::string Untimely(const Expected& e, const Json& previous, const Json& got) {
  if (!e.given.contains("after_ms")) return "";
  const std::int64_t after =
      got.value("t", std::int64_t{0}) - previous.value("t", std::int64_t{0});
  const std::int64_t off = after - e.after_ms;
  if (off <= e.tolerance_ms && -off <= e.tolerance_ms) return "";
  return "came " + std::to_string(after) +
         " ms after the previous expected "
         "call, expected " +
         std::to_string(e.after_ms) + " ± " + std::to_string(e.tolerance_ms) +
         " ms";
}

HttpResponse Mismatch(std::size_t at, const Json& expected, const Json& got,
                      const std::string& why) {
  return JsonAnswer(409, Json{{"ok", false},
                              {"at", at},
                              {"expected", expected},
                              {"got", got},
                              {"why", why}});
}

}  // namespace

HttpResponse Verify(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"since", "calls", "exact"}, &body, &refusal)) {
    return refusal;
  }
  std::int64_t since = 0;
  if (body.contains("since") &&
      !WholeNumber(body["since"], 0, std::numeric_limits<std::int64_t>::max(),
                   &since)) {
    return JsonError(400,
                     "since: the history's cursor, 0 or more (the "
                     "\"next\" of GET /api/calls)");
  }
  if (body.contains("exact") && !body["exact"].is_boolean()) {
    return JsonError(400, "exact: true or false");
  }
  const bool exact = body.value("exact", false);
  std::vector<Expected> expected;
  // Looked at where it stands, never copied: a body's values are only read.
  static const Json kNoCalls;
  const auto calls = body.find("calls");
  if (!ReadExpected(calls == body.end() ? kNoCalls : *calls, &expected,
                    &refusal)) {
    return refusal;
  }
  const CallHistory::Listing listing =
      sim.history->List("", static_cast<std::uint64_t>(since));
  std::size_t next = 0;  // the next call of the listing to look at
  Json previous;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Expected& e = expected[i];
    std::string why;
    Json got;
    // Among others: the first call of the expected method that is not it
    // is shown when no call is.
    Json near;
    std::string near_why;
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
        return Mismatch(i, e.given, nullptr,
                        "no call: only " + std::to_string(i) + " of the " +
                            std::to_string(expected.size()) +
                            " expected calls came");
      }
      std::string missing = i == 0 ? "no such call"
                                   : "no such call after the previous "
                                     "expected one";
      if (!near.is_null()) missing += "; the first of its method: " + near_why;
      return Mismatch(i, e.given, near, missing);
    }
    if (!why.empty()) return Mismatch(i, e.given, got, why);
    why = Untimely(e, previous, got);
    if (!why.empty()) return Mismatch(i, e.given, got, why);
    previous = got;
    got = nullptr;
  }
  if (exact && next < listing.calls.size()) {
    return Mismatch(expected.size(), nullptr,
                    Json::parse(*listing.calls[next], nullptr, false),
                    "a call after the last expected one");
  }
  return JsonAnswer(200, Json{{"ok", true}});
}

}  // namespace ptz_sim
