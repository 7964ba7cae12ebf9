// The control plane's answers about the calls ptz-sim has answered.
#ifndef SIM_CONTROL_HISTORY_API_H_
#define SIM_CONTROL_HISTORY_API_H_

#include "sim/control/control_targets.h"
#include "sim/control/wait_slots.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// GET /api/calls[?method=M][&since=C][&wait_ms=W]: {"calls":[...],
// "dropped":D,"next":C}: the calls kept after the cursor C, in the order
// they were answered; pass "next" as `since` to see the calls after these.
// With W, and no such call yet, the answer waits for the first one, W ms at
// most (then it has none), in one of `waits`' places.
HttpResponse ListCalls(const ControlTargets& sim, const HttpRequest& req,
                       WaitSlots* waits);
// DELETE /api/calls: forgets them; numbering goes on.
HttpResponse ClearCalls(const ControlTargets& sim);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_HISTORY_API_H_
