/*
 * Reads and changes the faults and delays the simulator applies to its calls. Each setter parses
 * the whole body into a local value first and touches the fault table only when all of it is
 * valid, so a refused request leaves the table as it was. Faults and delays sit side by side in
 * one table entry per method, but are listed, replaced and cleared separately.
 */
#include "sim/control/fault_api.h"

#include <chrono>
#include <string>

#include "protocol/driver_service.h"
#include "sim/control/fault_json.h"
#include "sim/control/json_body.h"

namespace ptz_sim {

HttpResponse Faults(const ControlTargets& sim) {
  Json faults = Json::object();
  for (const auto& [method, set] : sim.faults->Snapshot()) {
    // A method may be in the snapshot for its delay alone; it is left out here, as one without a
    // delay is left out of Delays().
    if (!set.entries.empty()) faults[method] = EntriesJson(method, set.entries);
  }
  return JsonAnswer(200, faults);
}

HttpResponse Delays(const ControlTargets& sim) {
  Json delays = Json::object();
  for (const auto& [method, set] : sim.faults->Snapshot()) {
    if (set.delay.count() > 0) delays[method] = {{"ms", set.delay.count()}};
  }
  return JsonAnswer(200, delays);
}

namespace {

// How long ptzctl waits for an answer: a longer delay is for other callers.
constexpr std::chrono::milliseconds kPtzctlDeadline{
    ptz_protocol::kPtzctlDeadlineMs};

}  // namespace

HttpResponse SetFault(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method) {
  Json body;
  HttpResponse refusal;
  MethodFaults faults;
  // The order matters: EntriesOf() reads the body that BodyJson() fills, and || stops at the first
  // failure, so refusal holds that one's answer.
  if (!BodyJson(req, "a fault's JSON object, or a list of them", &body,
                &refusal) ||
      !EntriesOf(method, body, "", &faults, &refusal)) {
    return refusal;
  }
  sim.faults->SetEntries(method, faults.entries);
  Json answer = {{"method", method}};
  // The answer takes the shape of the request: a list comes back under "faults", a single object
  // has its fields merged in beside "method". The latter reads entries[0], so it relies on
  // EntriesOf() giving an entry for every object it accepts.
  if (body.is_array()) {
    answer["faults"] = FaultListJson(method, faults.entries);
  } else {
    answer.update(FaultJson(method, faults.entries[0]));
  }
  return JsonAnswer(200, answer);
}

HttpResponse SetFaults(const ControlTargets& sim, const HttpRequest& req) {
  FaultPlan plan;
  HttpResponse refusal;
  if (!PlanOf(req, &EntriesOf, &plan, &refusal)) return refusal;
  sim.faults->ReplaceFailures(plan);
  // Answers with the table read back after the change, in the same form as the GET, not with an
  // echo of the request.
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
  // An empty plan names no method, so replacing with it leaves no faults; ClearDelays() does the
  // same for delays.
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
  MethodFaults faults;
  if (!BodyObject(req, false, {"ms"}, &body, &refusal) ||
      !DelayOf(method, body, "", &faults, &refusal)) {
    return refusal;
  }
  sim.faults->SetDelay(method, faults.delay);
  Json answer = {{"method", method}, {"ms", faults.delay.count()}};
  // The delay is already set by now: one past ptzctl's deadline is accepted, and the note only
  // warns of it. A delay equal to the deadline gets no note.
  if (faults.delay > kPtzctlDeadline) {
    answer["note"] =
        "ptzctl gives up on a call after " +
        std::to_string(kPtzctlDeadline.count() / 1000) + " s: its calls of " +
        method + " will fail with 4 (Deadline Exceeded) and not be carried out";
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
