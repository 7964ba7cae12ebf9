#include "unit_api.h"

#include "command_log.h"
#include "json_body.h"

namespace ptz_sim {

HttpResponse Health(const ControlTargets& sim) {
  return JsonAnswer(200, Json{{"ok", true},
                              {"grpc_port", sim.grpc_port},
                              {"http_port", sim.http_port}});
}

HttpResponse State(const ControlTargets& sim) {
  HttpResponse res;
  res.content_type = "application/json";
  res.body = StateJson(sim);
  return res;
}

std::string StateJson(const ControlTargets& sim) {
  return JsonText(Json{{"unit", UnitJson(sim.unit->State())},
                       {"calls", sim.calls_received()},
                       {"t", MillisecondsSince(sim.started)}});
}

HttpResponse Reset(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, true, {}, &body, &refusal)) return refusal;
  sim.faults->Restore();
  sim.unit->PowerOn();
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
