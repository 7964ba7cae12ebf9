// The control plane's answers about the unit and the simulator as a whole:
// health, the unit's state, and the reset that starts a test case afresh.
#ifndef SIM_CONTROL_UNIT_API_H_
#define SIM_CONTROL_UNIT_API_H_

#include <string>

#include "sim/control/control_targets.h"
#include "sim/control/wait_slots.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// GET /api/health: {"ok":true,"grpc_port":P,"http_port":H,"pid":N,
// "instance":ID,"unit":{"name":NAME,"file":FILE}}.
HttpResponse Health(const ControlTargets& sim);
// GET /api/unit: {"name":NAME,"file":FILE,"profile":{...}}, the profile as
// --unit's file gives it (FILE null for the built-in one).
HttpResponse UnitProfileAnswer(const ControlTargets& sim);
// GET /api/state[?until=still[&timeout_ms=M]]: the state now; with
// until=still, once no axis moves: at once if none does, 408 with the state
// after M ms (60 s when not given), 409 at once on a manual clock (only an
// advance moves the axis on). A wait holds one of `waits`' places.
HttpResponse State(const ControlTargets& sim, const HttpRequest& req,
                   WaitSlots* waits);
// PUT /api/state {"pan":90,"tilt":-10,"zoom":4,"focus":200,"light":true},
// any of them: the unit there at once, each axis given standing still; a
// value out of its range is 400 and changes nothing. The answer is the
// state after.
HttpResponse PutState(const ControlTargets& sim, const HttpRequest& req);
// {"unit":{...},"calls":N,"clock":"real","t":MS}, now: /api/state's
// answer, and the live view's state event.
std::string StateJson(const ControlTargets& sim);
// POST /api/reset: faults and delays back to the command line's, the unit
// home and still, the history empty.
HttpResponse Reset(const ControlTargets& sim, const HttpRequest& req);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_UNIT_API_H_
