#include "fault_api.h"

#include <cstdint>
#include <optional>

#include "json_body.h"

namespace ptz_sim {

HttpResponse Faults(const ControlTargets& sim) {
  Json faults = Json::object();
  for (const auto& [method, fault] : sim.faults->Snapshot()) {
    if (!fault.fail) continue;
    Json entry = {{"code", static_cast<int>(fault.code)},
                  {"name", CodeName(fault.code)},
                  {"message", fault.message}};
    if (fault.times.has_value()) entry["times"] = *fault.times;
    faults[method] = entry;
  }
  return JsonAnswer(200, faults);
}

HttpResponse Delays(const ControlTargets& sim) {
  Json delays = Json::object();
  for (const auto& [method, fault] : sim.faults->Snapshot()) {
    if (fault.delay.count() > 0) delays[method] = {{"ms", fault.delay.count()}};
  }
  return JsonAnswer(200, delays);
}

namespace {

// How long ptzctl waits for an answer: a longer delay is for other callers.
constexpr std::chrono::milliseconds kPtzctlDeadline{30 * 1000};

// A failure as GET /api/faults gives one and PUT takes it: {"code":14,
// "name":"UNAVAILABLE","message":"...","times":2}, the code by number or
// name ("name" alone will do; both must agree). False, with the 400 answer
// in *refusal (its reason after `where`), for anything else.
bool FailureOf(const Json& entry, const std::string& where, Fault* fault,
               HttpResponse* refusal) {
  if (!KnownFields(entry, {"code", "name", "message", "times"}, where,
                   refusal)) {
    return false;
  }
  auto code_of = [](const Json& field, grpc::StatusCode* code) {
    std::int64_t number = 0;
    if (field.is_string()) return FailureCode(field.get<std::string>(), code);
    if (!field.is_number() || !WholeNumber(field, 1, 16, &number)) return false;
    *code = static_cast<grpc::StatusCode>(number);
    return true;
  };
  grpc::StatusCode code = grpc::StatusCode::OK;
  grpc::StatusCode named = grpc::StatusCode::OK;
  const bool has_code = entry.contains("code");
  const bool has_name = entry.contains("name");
  if ((!has_code && !has_name) || (has_code && !code_of(entry["code"], &code)) ||
      (has_name && !(entry["name"].is_string() && code_of(entry["name"], &named)))) {
    *refusal = JsonError(400, where +
                                  "code: a failure status, 1-16 or its name "
                                  "such as \"UNAVAILABLE\"");
    return false;
  }
  if (has_code && has_name && code != named) {
    *refusal = JsonError(400, where + "name: " +
                                  entry["name"].get<std::string>() +
                                  " is not code " +
                                  std::to_string(static_cast<int>(code)));
    return false;
  }
  fault->fail = true;
  fault->code = has_code ? code : named;
  fault->message.clear();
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
  fault->times.reset();
  if (entry.contains("times")) {
    std::int64_t count = 0;
    if (!WholeNumber(entry["times"], 1, INT64_MAX, &count)) {
      *refusal = JsonError(400, where +
                                    "times: how many of the next calls fail, "
                                    "1 or more");
      return false;
    }
    fault->times = static_cast<std::uint64_t>(count);
  }
  return true;
}

// A delay as GET /api/delays gives one and PUT takes it: {"ms":200}.
bool DelayOf(const Json& entry, const std::string& where, Fault* fault,
             HttpResponse* refusal) {
  if (!KnownFields(entry, {"ms"}, where, refusal)) return false;
  std::int64_t ms = 0;
  if (!entry.contains("ms") ||
      !WholeNumber(entry["ms"], 0, kMaxDelay.count(), &ms)) {
    *refusal = JsonError(400, where + "ms: the delay in milliseconds, 0 to " +
                                  std::to_string(kMaxDelay.count()));
    return false;
  }
  fault->delay = std::chrono::milliseconds(ms);
  return true;
}

// A whole table as GET gives it, {"kpdPan":{...},...}: every entry read
// with `entry_of`, or a refusal and nothing read.
bool PlanOf(const HttpRequest& req,
            bool (*entry_of)(const Json&, const std::string&, Fault*,
                             HttpResponse*),
            FaultPlan* plan, HttpResponse* refusal) {
  Json body = Json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    *refusal = JsonError(400, "the body must be a JSON object, by method");
    return false;
  }
  for (const auto& item : body.items()) {
    std::string method;
    if (!MethodValue(item.key(), &method, refusal)) return false;
    if (!entry_of(item.value(), method + ": ", &(*plan)[method], refusal)) {
      return false;
    }
  }
  return true;
}

}  // namespace

HttpResponse SetFault(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method) {
  Json body;
  HttpResponse refusal;
  Fault fault;
  if (!BodyObject(req, false, {"code", "name", "message", "times"}, &body,
                  &refusal) ||
      !FailureOf(body, "", &fault, &refusal)) {
    return refusal;
  }
  sim.faults->SetFailure(method, fault.code, fault.message, fault.times);
  Json answer = {{"method", method},
                 {"code", static_cast<int>(fault.code)},
                 {"name", CodeName(fault.code)},
                 {"message", fault.message}};
  if (fault.times.has_value()) answer["times"] = *fault.times;
  return JsonAnswer(200, answer);
}

HttpResponse SetFaults(const ControlTargets& sim, const HttpRequest& req) {
  FaultPlan plan;
  HttpResponse refusal;
  if (!PlanOf(req, &FailureOf, &plan, &refusal)) return refusal;
  sim.faults->ReplaceFailures(plan);
  return Faults(sim);
}

HttpResponse SetDelays(const ControlTargets& sim, const HttpRequest& req) {
  FaultPlan plan;
  HttpResponse refusal;
  if (!PlanOf(req, &DelayOf, &plan, &refusal)) return refusal;
  sim.faults->ReplaceDelays(plan);
  return Delays(sim);
}

HttpResponse ClearFaults(const ControlTargets& sim) {
  sim.faults->ReplaceFailures({});
  return JsonOk();
}

HttpResponse ClearDelays(const ControlTargets& sim) {
  sim.faults->ReplaceDelays({});
  return JsonOk();
}

HttpResponse SetDelay(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method) {
  Json body;
  HttpResponse refusal;
  Fault fault;
  if (!BodyObject(req, false, {"ms"}, &body, &refusal) ||
      !DelayOf(body, "", &fault, &refusal)) {
    return refusal;
  }
  sim.faults->SetDelay(method, fault.delay);
  Json answer = {{"method", method}, {"ms", fault.delay.count()}};
  if (fault.delay > kPtzctlDeadline) {
    answer["note"] =
        "ptzctl gives up on a call after 30 s: its calls of " + method +
        " will fail with 4 (Deadline Exceeded) and not be carried out";
  }
  return JsonAnswer(200, answer);
}

HttpResponse ClearFault(const ControlTargets& sim, const std::string& method) {
  sim.faults->ClearFailure(method);
  return JsonOk();
}

HttpResponse ClearDelay(const ControlTargets& sim, const std::string& method) {
  sim.faults->ClearDelay(method);
  return JsonOk();
}

}  // namespace ptz_sim
