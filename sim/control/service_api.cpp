/*
 * Turns requests about the driver service into calls on sim.service, and its status into JSON. The
 * two calls that change something check the body before they touch the switch, so a request with a
 * bad field leaves the service as it was. After a change they answer through the same status read
 * as a plain GET, so the caller sees what the switch reports then, not what was asked for.
 */
#include "sim/control/service_api.h"

#include <cstdint>

#include "sim/control/json_body.h"

namespace ptz_sim {

HttpResponse CannotListen(const std::string& error) {
  return JsonError(409, "the service cannot listen again: " + error);
}

Json ServiceObject(const ServiceSwitch::Status& status) {
  // Made an array at once, so that no restarts reads as [] and not as null.
  Json restarts = Json::array();
  for (const ServiceSwitch::Outage& restart : status.restarts) {
    restarts.push_back({{"at_ms", restart.at_ms},
                        {"down_ms", restart.down_ms},
                        {"home", restart.home}});
  }
  return Json{{"serving", status.serving},
              {"back_at", status.back_at.has_value() ? Json(*status.back_at)
                                                     : Json(nullptr)},
              {"restarts", restarts}};
}

HttpResponse ServiceNow(const ControlTargets& sim) {
  return JsonAnswer(200, ServiceObject(sim.service->status()));
}

HttpResponse SetService(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"serving"}, &body, &refusal)) return refusal;
  if (!body.contains("serving") || !body["serving"].is_boolean()) {
    return JsonError(400, "serving: true or false");
  }
  std::string error;
  if (!sim.service->SetServing(body["serving"].get<bool>(), &error)) {
    return CannotListen(error);
  }
  return ServiceNow(sim);
}

HttpResponse RestartService(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"down_ms", "home", "at_ms"}, &body, &refusal)) {
    return refusal;
  }
  std::int64_t down_ms = 0;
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
  // -1 stands for a time not given: a given one is at least 0, so the test below cannot take one
  // for the other, not even at_ms 0.
  std::int64_t at_ms = -1;
  if (body.contains("at_ms") &&
      !WholeNumber(body["at_ms"], 0, SimClock::kMaxMillis, &at_ms)) {
    return JsonError(400,
                     "at_ms: when the service goes down, in whole ms of the "
                     "simulator's clock, 0 to " +
                         std::to_string(SimClock::kMaxMillis));
  }
  const bool home = body.value("home", false);
  std::string error;
  if (at_ms < 0) {
    if (!sim.service->Restart(down_ms, home, &error)) {
      return CannotListen(error);
    }
    return ServiceNow(sim);
  }
  // Read once, so that the time compared is the time named in the refusal. The present counts as
  // not yet passed: with the clock at 5000, 4999 is a 409 and 5000 goes on to RestartAt.
  const std::int64_t now = sim.clock->Millis();
  if (at_ms < now) {
    return JsonError(409, "at_ms: t " + std::to_string(at_ms) +
                              " ms has passed; the clock is at " +
                              std::to_string(now) + " ms");
  }
  if (!sim.service->RestartAt({at_ms, down_ms, home}, &error)) {
    return JsonError(409, "the restart cannot be set: " + error);
  }
  return ServiceNow(sim);
}

}  // namespace ptz_sim
