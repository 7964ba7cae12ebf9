/*
 * Reads and changes whether the driver service is up, through the switch in sim.service, which may
 * be null. The handlers that change it check the whole body first, then that there is a switch,
 * and only then act, so a malformed request touches nothing. Both answer through ServiceNow, with
 * the status read back after the change rather than what was asked for.
 */
#include "sim/control/service_api.h"

#include <cstdint>

#include "sim/control/json_body.h"

namespace ptz_sim {
namespace {

// Answered where the simulator has no service to switch.
HttpResponse NoService() {
  return JsonError(409, "this simulator has no service to switch");
}

}  // namespace

HttpResponse CannotListen(const std::string& error) {
  return JsonError(409, "the service cannot listen again: " + error);
}

Json ServiceObject(const ServiceSwitch::Status& status) {
  return Json{{"serving", status.serving},
              {"back_at", status.back_at.has_value() ? Json(*status.back_at)
                                                     : Json(nullptr)}};
}

// Without a switch a default Status is reported: reading is answered 200 where a change is refused
// with 409.
HttpResponse ServiceNow(const ControlTargets& sim) {
  return JsonAnswer(
      200, ServiceObject(sim.service != nullptr ? sim.service->status()
                                                : ServiceSwitch::Status{}));
}

HttpResponse SetService(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"serving"}, &body, &refusal)) return refusal;
  if (!body.contains("serving") || !body["serving"].is_boolean()) {
    return JsonError(400, "serving: true or false");
  }
  // Stands after the body's checks, so a malformed body is 400 even where there is no service.
  if (sim.service == nullptr) return NoService();
  std::string error;
  if (!sim.service->SetServing(body["serving"].get<bool>(), &error)) {
    return CannotListen(error);
  }
  return ServiceNow(sim);
}

HttpResponse RestartService(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"down_ms", "home"}, &body, &refusal)) {
    return refusal;
  }
  std::int64_t down_ms = 0;
  // down_ms must be given, though 0 is allowed; home may be left out and then counts as false.
  if (!body.contains("down_ms") ||
      !WholeNumber(body["down_ms"], 0, SimClock::kMaxStepMs, &down_ms)) {
    return JsonError(400,
                     "down_ms: how long the service is down, in whole ms of "
                     "the simulator's clock, 0 to " +
                         std::to_string(SimClock::kMaxStepMs));
  }
  if (body.contains("home") && !body["home"].is_boolean()) {
    return JsonError(400, "home: true or false");
  }
  if (sim.service == nullptr) return NoService();
  std::string error;
  if (!sim.service->Restart(down_ms, body.value("home", false), &error)) {
    return CannotListen(error);
  }
  return ServiceNow(sim);
}

}  // namespace ptz_sim
