#include "sim/control/fault_json.h"

#include <cstdint>
#include <optional>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/base/text.h"
#include "sim/clock/sim_clock.h"
#include "sim/log/command_log.h"

namespace ptz_sim {
namespace {

// How the calls of `method` carry their argument.
CommandRecord::Argument ArgumentKind(const std::string& method) {
  using Argument = CommandRecord::Argument;
  if (method == ptz_protocol::kLightMethod) return Argument::kLight;
  if (method == ptz_protocol::kResetMethod) return Argument::kDummy;
  if (method == ptz_protocol::kFocusMethod) return Argument::kSteps;
  return Argument::kDirection;
}

}  // namespace

Json FaultJson(const std::string& method, const Fault& fault) {
  Json entry = Json::object();
  switch (fault.kind) {
    case FaultKind::kRestart:
      entry["down_ms"] = fault.down_ms;
      if (fault.home) entry["home"] = true;
      break;
    case FaultKind::kRefuse:
      entry["state"] = false;
      break;
    case FaultKind::kFail:
      entry = {{"code", static_cast<int>(fault.code)},
               {"name", CodeName(fault.code)},
               {"message", fault.message}};
      break;
    case FaultKind::kHoldOnly:
      break;
  }
  if (fault.delay.count() > 0) entry["delay_ms"] = fault.delay.count();
  if (fault.times.has_value()) entry["times"] = *fault.times;
  if (fault.argument.has_value()) {
    entry["argument"] = ArgumentText(ArgumentKind(method), *fault.argument);
  }
  if (fault.after > 0) entry["after"] = fault.after;
  return entry;
}

// Entries as a list, in the order they are tried.
Json FaultListJson(const std::string& method,
                   const std::vector<Fault>& entries) {
  Json list = Json::array();
  for (const Fault& entry : entries) list.push_back(FaultJson(method, entry));
  return list;
}

Json EntriesJson(const std::string& method, const std::vector<Fault>& entries) {
  return entries.size() == 1 ? FaultJson(method, entries.front())
                             : FaultListJson(method, entries);
}

namespace {

// The fields of one entry of a method's faults.
const std::vector<std::string> kEntryFields = {
    "code",     "name",  "message",  "times",   "state",
    "argument", "after", "delay_ms", "down_ms", "home"};
// Entries one method may hold: more is a mistake, not a plan.
constexpr std::size_t kMaxFaultEntries = 64;

// The whole number in `entry`'s field `name`, `min` or more, when it has
// one; false, with the 400 answer `why`, when the field is anything else.
bool CountOf(const Json& entry, const char* name, std::int64_t min,
             const std::string& why, std::optional<std::uint64_t>* count,
             HttpResponse* refusal) {
  if (!entry.contains(name)) return true;
  std::int64_t number = 0;
  if (!WholeNumber(entry[name], min, INT64_MAX, &number)) {
    *refusal = JsonError(400, why);
    return false;
  }
  *count = static_cast<std::uint64_t>(number);
  return true;
}

// The value a call of `method` carries when the journal spells its argument
// `text` ("posi" is 2, "on" 1, "-5" itself), in *value; if `text` is no
// such spelling, false, with *expected saying what would be. A number the
// journal spells by name (a direction's 0 to 2) is taken only as that name,
// or as -0.
bool ArgumentValue(const std::string& method, const std::string& text,
                   std::int64_t* value, std::string* expected) {
  auto integer = [&text, value](bool small) {
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = text.substr(negative ? 1 : 0);
    std::uint64_t magnitude = 0;
    if (digits.empty() || (digits.size() > 1 && digits[0] == '0') ||
        !ParseDigits(
            digits,
            small ? (negative ? 2147483648u : 2147483647u)
                  : (negative ? 9223372036854775808u : 9223372036854775807u),
            &magnitude) ||
        (small && !negative && magnitude <= 2)) {
      return false;
    }
    // -(magnitude - 1) - 1 reaches the lowest int64 without overflow.
    *value = !negative || magnitude == 0
                 ? static_cast<std::int64_t>(magnitude)
                 : -static_cast<std::int64_t>(magnitude - 1) - 1;
    return true;
  };
  // The values the journal spells by name: it is the one place of names.
  const CommandRecord::Argument kind = ArgumentKind(method);
  auto named = [&text, value, kind](std::int64_t highest) {
    for (std::int64_t number = 0; number <= highest; ++number) {
      if (text == ArgumentText(kind, number)) {
        *value = number;
        return true;
      }
    }
    return false;
  };
  switch (kind) {
    case CommandRecord::Argument::kLight:
      *expected = "on or off";
      return named(1);
    case CommandRecord::Argument::kDummy:
      *expected = "true or false";
      return named(1);
    case CommandRecord::Argument::kSteps:
      *expected = "the steps, such as -5";
      return integer(false);
    case CommandRecord::Argument::kDirection:
      break;
  }
  *expected = "posi, stop or nega (or another number sent, such as 7)";
  return named(2) || integer(true);
}

// The failure's status, by "code" (a number or a name) or "name", which
// must agree where both are given. False, with the 400 answer.
bool FailureCodeOf(const Json& entry, const std::string& where,
                   grpc::StatusCode* code, HttpResponse* refusal) {
  auto code_of = [](const Json& field, grpc::StatusCode* found) {
    std::int64_t number = 0;
    if (field.is_string()) return FailureCode(field.get<std::string>(), found);
    if (!field.is_number() || !WholeNumber(field, 1, 16, &number)) return false;
    *found = static_cast<grpc::StatusCode>(number);
    return true;
  };
  const bool has_code = entry.contains("code");
  const bool has_name = entry.contains("name");
  grpc::StatusCode numbered = grpc::StatusCode::OK;
  grpc::StatusCode named = grpc::StatusCode::OK;
  if ((!has_code && !has_name) ||
      (has_code && !code_of(entry["code"], &numbered)) ||
      (has_name &&
       !(entry["name"].is_string() && code_of(entry["name"], &named)))) {
    *refusal = JsonError(400, where +
                                  "code: a failure status, 1-16 or its name "
                                  "such as \"UNAVAILABLE\" (or \"state\": "
                                  "false, or \"delay_ms\" alone)");
    return false;
  }
  if (has_code && has_name && numbered != named) {
    *refusal = JsonError(
        400, where + "name: " + entry["name"].get<std::string>() +
                 " is not code " + std::to_string(static_cast<int>(numbered)));
    return false;
  }
  *code = has_code ? numbered : named;
  return true;
}

// A fault as GET /api/faults gives one and PUT takes it: a failure,
// {"code":14,"name":"UNAVAILABLE","message":"...","times":2}, the code by
// number or name ("name" alone will do; both must agree); or a refusal,
// {"state":false}; either with "argument" (only the calls with it) and
// "after" (that many of them served first); or the service going down as
// the call comes, {"down_ms":2000,"home":true}. False, with the 400 answer
// in *refusal (its reason after `where`), for anything else.
bool FailureOf(const std::string& method, const Json& entry,
               const std::string& where, Fault* fault, HttpResponse* refusal) {
  if (!KnownFields(entry, kEntryFields, where, refusal)) return false;
  *fault = Fault();
  // The kind first, from the fields that say it; then what that kind takes.
  const bool has_code = entry.contains("code");
  const bool has_name = entry.contains("name");
  const bool says_failure = has_code || has_name || entry.contains("message");
  if (entry.contains("down_ms") || entry.contains("home")) {
    fault->kind = FaultKind::kRestart;
  } else if (entry.contains("state")) {
    fault->kind = FaultKind::kRefuse;
  } else if (says_failure || !entry.contains("delay_ms")) {
    fault->kind = FaultKind::kFail;
  }
  if (fault->kind == FaultKind::kRestart) {
    std::int64_t down_ms = 0;
    if (!entry.contains("down_ms") ||
        !WholeNumber(entry["down_ms"], 0, SimClock::kMaxStepMs, &down_ms)) {
      *refusal = JsonError(
          400, where +
                   "down_ms: how long the service is down, in whole ms of "
                   "the simulator's clock, 0 to " +
                   std::to_string(SimClock::kMaxStepMs));
      return false;
    }
    if (entry.contains("home") && !entry["home"].is_boolean()) {
      *refusal = JsonError(400, where + "home: true or false");
      return false;
    }
    for (const char* other : {"code", "name", "message", "state", "delay_ms"}) {
      if (entry.contains(other)) {
        *refusal = JsonError(
            400, where + other +
                     ": not with down_ms (the service goes down as the call "
                     "comes, and the call ends as the calls in flight do)");
        return false;
      }
    }
    fault->down_ms = down_ms;
    fault->home = entry.value("home", false);
  } else if (entry.contains("delay_ms")) {
    std::int64_t ms = 0;
    if (!WholeNumber(entry["delay_ms"], 1, kMaxDelay.count(), &ms)) {
      *refusal = JsonError(400, where +
                                    "delay_ms: how long the call is held, 1 "
                                    "to " +
                                    std::to_string(kMaxDelay.count()));
      return false;
    }
    fault->delay = std::chrono::milliseconds(ms);
  }
  if (fault->kind == FaultKind::kRefuse &&
      (entry["state"] != false || says_failure)) {
    *refusal = JsonError(400, where +
                                  "state: false alone (the call answered OK "
                                  "and not carried out), or a code");
    return false;
  }
  if (fault->kind == FaultKind::kFail &&
      !FailureCodeOf(entry, where, &fault->code, refusal)) {
    return false;
  }
  if (entry.contains("message")) {
    if (!entry["message"].is_string()) {
      *refusal = JsonError(400, where + "message: a string");
      return false;
    }
    fault->message = entry["message"].get<std::string>();
    std::string why;
    if (!FailMessageFits(fault->message, &why)) {
      *refusal = JsonError(400, where + "message: " + why);
      return false;
    }
  }
  std::optional<std::uint64_t> after;
  if (!CountOf(entry, "times", 1,
               where + "times: how many of the calls it takes, 1 or more",
               &fault->times, refusal) ||
      !CountOf(
          entry, "after", 0,
          where + "after: how many matching calls are served first, 0 or more",
          &after, refusal)) {
    return false;
  }
  fault->after = after.value_or(0);
  if (entry.contains("argument")) {
    std::string expected;
    std::int64_t value = 0;
    if (!entry["argument"].is_string() ||
        !ArgumentValue(method, entry["argument"].get<std::string>(), &value,
                       &expected)) {
      *refusal = JsonError(400, where + "argument: for " + method +
                                    ", as the journal spells it: " + expected);
      return false;
    }
    fault->argument = value;
  }
  return true;
}

}  // namespace

bool EntriesOf(const std::string& method, const Json& value,
               const std::string& where, MethodFaults* faults,
               HttpResponse* refusal) {
  if (!value.is_array()) {
    faults->entries.resize(1);
    return FailureOf(method, value, where, &faults->entries[0], refusal);
  }
  if (value.size() > kMaxFaultEntries) {
    *refusal =
        JsonError(400, where + "at most " + std::to_string(kMaxFaultEntries) +
                           " entries per method");
    return false;
  }
  faults->entries.resize(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (!FailureOf(method, value[i],
                   where + "entry " + std::to_string(i) + ": ",
                   &faults->entries[i], refusal)) {
      return false;
    }
  }
  return true;
}

bool DelayOf(const std::string& /*method*/, const Json& entry,
             const std::string& where, MethodFaults* faults,
             HttpResponse* refusal) {
  if (!KnownFields(entry, {"ms"}, where, refusal)) return false;
  std::int64_t ms = 0;
  if (!entry.contains("ms") ||
      !WholeNumber(entry["ms"], 0, kMaxDelay.count(), &ms)) {
    *refusal = JsonError(400, where + "ms: the delay in milliseconds, 0 to " +
                                  std::to_string(kMaxDelay.count()));
    return false;
  }
  faults->delay = std::chrono::milliseconds(ms);
  return true;
}

bool BodyJson(const HttpRequest& req, const char* expected, Json* body,
              HttpResponse* refusal) {
  std::string why;
  if (!ReadJson(req.body, body, &why)) {
    *refusal = JsonError(400, std::string("the body must be ") + expected +
                                  (why.empty() ? "" : ": " + why));
    return false;
  }
  return true;
}

bool PlanOf(const HttpRequest& req, MethodReader read, FaultPlan* plan,
            HttpResponse* refusal) {
  constexpr char kExpected[] = "a JSON object, by method";
  Json body;
  if (!BodyJson(req, kExpected, &body, refusal)) return false;
  if (!body.is_object()) {
    *refusal = JsonError(400, std::string("the body must be ") + kExpected);
    return false;
  }
  for (const auto& item : body.items()) {
    std::string method;
    if (!MethodValue(item.key(), &method, refusal)) return false;
    if (!read(method, item.value(), method + ": ", &(*plan)[method], refusal)) {
      return false;
    }
  }
  return true;
}

bool FaultPlanOf(const std::string& text, FaultPlan* plan, std::string* error) {
  HttpRequest asked;
  asked.body = text;
  HttpResponse refusal;
  if (PlanOf(asked, &EntriesOf, plan, &refusal)) return true;
  *error = RefusalReason(refusal);
  return false;
}

}  // namespace ptz_sim
