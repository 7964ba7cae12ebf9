// The control plane's answers about the faults and delays ptz-sim injects:
// what is set, and changes per method or to the whole table.
#ifndef SIM_CONTROL_FAULT_API_H_
#define SIM_CONTROL_FAULT_API_H_

#include <string>
#include <vector>

#include "sim/control/control_targets.h"
#include "sim/control/json_body.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// GET /api/faults: {"kpdLight":{...}} or {"kpdLight":[{...},{...}]}, by
// method.
HttpResponse Faults(const ControlTargets& sim);
// GET /api/delays: {"kpdPan":{"ms":200}}, every method's plain delay.
HttpResponse Delays(const ControlTargets& sim);
// PUT /api/faults/{method} with an entry as GET /api/faults gives it (the
// code alone will do), or a list of them, tried in order: the method's
// entries from now on. Its plain delay stays.
HttpResponse SetFault(const ControlTargets& sim, const HttpRequest& req,
                      const std::string& method);
// PUT /api/faults with what GET /api/faults gives: every method's entries
// at once (none for the methods left out); plain delays stay. The answer is
// the new table.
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
