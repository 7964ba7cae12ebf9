// The control plane's answers about the faults and delays ptz-sim injects:
// what is set, and changes per method or to the whole table.
#ifndef SIM_CONTROL_FAULT_API_H_
#define SIM_CONTROL_FAULT_API_H_

#include <string>

#include "control_targets.h"
#include "http_types.h"
#include "json_body.h"

namespace ptz_sim {

// A fault's entry as GET /api/faults gives it: {"code":14,"name":
// "UNAVAILABLE","message":"...","times":2}, or {"state":false}; with
// "argument" and "after" where set.
Json FaultJson(const Fault& fault);
// GET /api/faults: {"kpdLight":{...}}, by method.
HttpResponse Faults(const ControlTargets& sim);
// GET /api/delays: {"kpdPan":{"ms":200}}.
HttpResponse Delays(const ControlTargets& sim);
// PUT /api/faults/{method} with an entry of GET /api/faults as it is: a
// failure ({"code", "name", "message", "times"}, the code alone will do)
// or a refusal ({"state":false}); "argument" and "after" pick the calls.
HttpResponse SetFault(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method);
// PUT /api/faults with what GET /api/faults gives: every method's failure
// at once (none for the methods left out); the answer is the new table.
HttpResponse SetFaults(const ControlTargets& sim, const HttpRequest& req);
// PUT /api/delays with what GET /api/delays gives, likewise.
HttpResponse SetDelays(const ControlTargets& sim, const HttpRequest& req);
// DELETE /api/faults, /api/delays: none of them at all.
HttpResponse ClearFaults(const ControlTargets& sim);
HttpResponse ClearDelays(const ControlTargets& sim);
// PUT /api/delays/{method} with {"ms"}.
HttpResponse SetDelay(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method);
// DELETE /api/faults/{method}, /api/delays/{method}.
HttpResponse ClearFault(const ControlTargets& sim, const std::string& method);
HttpResponse ClearDelay(const ControlTargets& sim, const std::string& method);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_FAULT_API_H_
