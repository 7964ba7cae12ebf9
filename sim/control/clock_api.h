// The control plane's answers about the simulator's clock: what it is, and
// moving a manual one on.
#ifndef SIM_CONTROL_CLOCK_API_H_
#define SIM_CONTROL_CLOCK_API_H_

#include "sim/control/control_targets.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// GET /api/clock: {"clock":"manual"|"real","t":MS}.
HttpResponse ClockNow(const ControlTargets& sim);
// POST /api/clock/advance {"ms":N}: a manual clock moves on N ms (1 to a
// day), every moving axis with it; the answer is the clock after. 409 on a
// real clock, with how to start ptz-sim with a manual one.
HttpResponse AdvanceClock(const ControlTargets& sim, const HttpRequest& req);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_CLOCK_API_H_
