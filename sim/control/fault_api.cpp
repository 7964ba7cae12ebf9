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

HttpResponse SetFault(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"code", "message", "times"}, &body, &refusal)) {
    return refusal;
  }

  grpc::StatusCode code = grpc::StatusCode::OK;
  std::int64_t number = 0;
  const Json& code_field = body.contains("code") ? body["code"] : Json();
  const bool code_ok =
      (code_field.is_string() &&
       FailureCode(code_field.get<std::string>(), &code)) ||
      (code_field.is_number() && WholeNumber(code_field, 1, 16, &number));
  if (!code_ok) {
    return JsonError(400,
                     "code: a failure status, 1-16 or its name such as "
                     "\"UNAVAILABLE\"");
  }
  if (code_field.is_number()) code = static_cast<grpc::StatusCode>(number);

  std::string message;
  if (body.contains("message")) {
    if (!body["message"].is_string()) {
      return JsonError(400, "message: a string");
    }
    message = body["message"].get<std::string>();
    std::string why;
    if (!FailMessageFits(message, &why)) {
      return JsonError(400, "message: " + why);
    }
  }
  std::optional<std::uint64_t> times;
  if (body.contains("times")) {
    std::int64_t count = 0;
    if (!WholeNumber(body["times"], 1, INT64_MAX, &count)) {
      return JsonError(400,
                       "times: how many of the next calls fail, 1 or more");
    }
    times = static_cast<std::uint64_t>(count);
  }
  sim.faults->SetFailure(method, code, message, times);
  Json answer = {{"method", method},
                 {"code", static_cast<int>(code)},
                 {"name", CodeName(code)},
                 {"message", message}};
  if (times.has_value()) answer["times"] = *times;
  return JsonAnswer(200, answer);
}

HttpResponse SetDelay(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"ms"}, &body, &refusal)) return refusal;
  std::int64_t ms = 0;
  if (!body.contains("ms") ||
      !WholeNumber(body["ms"], 0, kMaxDelay.count(), &ms)) {
    return JsonError(400, "ms: the delay in milliseconds, 0 to " +
                              std::to_string(kMaxDelay.count()));
  }
  sim.faults->SetDelay(method, std::chrono::milliseconds(ms));
  return JsonAnswer(200, Json{{"method", method}, {"ms", ms}});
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
