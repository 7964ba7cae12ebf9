#include "control_plane.h"

#include <utility>

#include "clock_api.h"
#include "fault_api.h"
#include "history_api.h"
#include "json_body.h"
#include "page_assets.h"
#include "request_guard.h"
#include "service_api.h"
#include "unit_api.h"
#include "verify_api.h"

namespace ptz_sim {

ControlPlane::ControlPlane(ControlTargets targets) : sim_(std::move(targets)) {
  using Req = const HttpRequest&;
  using Method = const std::string&;
  const ControlTargets& sim = sim_;
  endpoints_ = {
      {"/api/health", false, "GET",
       [&sim](Req, Method) { return Health(sim); }},
      {"/api/state", false, "GET",
       [this](Req req, Method) { return State(sim_, req, &waits_); }},
      {"/api/state", false, "PUT",
       [&sim](Req req, Method) { return PutState(sim, req); }, kUnit},
      {"/api/events", false, "GET",
       [this](Req, Method) { return live_.Events(); }},
      {"/api/calls", false, "GET",
       [this](Req req, Method) { return ListCalls(sim_, req, &waits_); }},
      {"/api/calls", false, "DELETE",
       [&sim](Req, Method) { return ClearCalls(sim); }, kHistory},
      {"/api/reset", false, "POST",
       [&sim](Req req, Method) { return Reset(sim, req); },
       kUnit | kFaults | kHistory},
      {"/api/clock", false, "GET",
       [&sim](Req, Method) { return ClockNow(sim); }},
      {"/api/clock/advance", false, "POST",
       [&sim](Req req, Method) { return AdvanceClock(sim, req); }, kUnit},
      {"/api/service", false, "GET",
       [&sim](Req, Method) { return ServiceNow(sim); }},
      {"/api/service", false, "PUT",
       [&sim](Req req, Method) { return SetService(sim, req); }},
      {"/api/service/restart", false, "POST",
       [&sim](Req req, Method) { return RestartService(sim, req); }},
      {"/api/verify", false, "POST",
       [&sim](Req req, Method) { return Verify(sim, req); }},
      {"/api/faults", false, "GET",
       [&sim](Req, Method) { return Faults(sim); }},
      {"/api/delays", false, "GET",
       [&sim](Req, Method) { return Delays(sim); }},
      {"/api/faults", false, "PUT",
       [&sim](Req req, Method) { return SetFaults(sim, req); }, kFaults},
      {"/api/faults", false, "DELETE",
       [&sim](Req, Method) { return ClearFaults(sim); }, kFaults},
      {"/api/delays", false, "PUT",
       [&sim](Req req, Method) { return SetDelays(sim, req); }, kFaults},
      {"/api/delays", false, "DELETE",
       [&sim](Req, Method) { return ClearDelays(sim); }, kFaults},
      {"/api/faults/", true, "PUT",
       [&sim](Req req, Method method) { return SetFault(sim, req, method); },
       kFaults},
      {"/api/faults/", true, "DELETE",
       [&sim](Req, Method method) { return ClearFault(sim, method); }, kFaults},
      {"/api/delays/", true, "PUT",
       [&sim](Req req, Method method) { return SetDelay(sim, req, method); },
       kFaults},
      {"/api/delays/", true, "DELETE",
       [&sim](Req, Method method) { return ClearDelay(sim, method); }, kFaults},
  };
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    endpoints_.push_back({asset.path, false, "GET", [&asset](Req, Method) {
                            return LiveView::Page(asset);
                          }});
  }
}

HttpResponse ControlPlane::Handle(const HttpRequest& req) {
  HttpResponse refusal;
  if (RequestRefused(req, sim_.http_port, sim_.watch_port, &refusal))
    return refusal;
  const std::string verb = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  for (const Endpoint& endpoint : endpoints_) {
    std::string method;
    if (endpoint.takes_method) {
      if (req.path.rfind(endpoint.path, 0) != 0) continue;
      method = req.path.substr(endpoint.path.size());
    } else if (req.path != endpoint.path) {
      continue;
    }
    if (endpoint.verb != verb) {
      if (allowed.find(endpoint.verb) == std::string::npos) {
        allowed += (allowed.empty() ? "" : ", ") + endpoint.verb;
      }
      continue;
    }
    if (endpoint.takes_method) {
      std::string name;
      if (!MethodValue(method, &name, &refusal)) return refusal;
      method = name;
    }
    HttpResponse res = endpoint.route(req, method);
    if (res.status == 200) Tell(endpoint.changes);
    return res;
  }
  if (allowed.empty()) return JsonError(404, "no such path: " + req.path);
  HttpResponse res = JsonError(405, req.path + " takes " + allowed);
  res.SetHeader("Allow", allowed);
  return res;
}

void ControlPlane::Tell(unsigned changes) {
  if ((changes & kUnit) != 0) live_.StateChanged();
  if ((changes & kFaults) != 0) live_.FaultsChanged();
  if ((changes & kHistory) != 0) live_.HistoryChanged();
}

}  // namespace ptz_sim
