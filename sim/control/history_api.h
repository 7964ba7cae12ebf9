// The control plane's answers about the calls ptz-sim has answered.
#ifndef SIM_CONTROL_HISTORY_API_H_
#define SIM_CONTROL_HISTORY_API_H_

#include "control_targets.h"
#include "http_types.h"

namespace ptz_sim {

// GET /api/calls[?method=M][&since=C]: {"calls":[...],"dropped":D,
// "next":C}: the calls kept after the cursor C, in the order they were
// answered; pass "next" as `since` to see the calls after these.
HttpResponse ListCalls(const ControlTargets& sim, const HttpRequest& req);
// DELETE /api/calls: forgets them; numbering goes on.
HttpResponse ClearCalls(const ControlTargets& sim);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_HISTORY_API_H_
