// POST /api/verify: whether the unit received exactly the calls a test
// expects, in one request, with the first mismatch named.
#ifndef SIM_CONTROL_VERIFY_API_H_
#define SIM_CONTROL_VERIFY_API_H_

#include "sim/control/control_targets.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// {"since":C,"calls":[{"method":"pan","argument":"posi"},{"method":"pan",
// "argument":"stop","after_ms":2000,"tolerance_ms":50}],"exact":true}:
// the calls the history keeps after the cursor C, in the order answered,
// against the expected ones. Each expected call names its method and may
// name its "argument" (as the journal spells it), "ok", "state" and "code",
// and "after_ms" (± "tolerance_ms", 0 if not given): its "t" from the
// previous expected call's. With "exact", nothing else may come between or
// after them; without, they must appear in that order among others.
// 200 {"ok":true}, or 409 {"ok":false,"at":I,"expected":{...}|null,
// "got":{...}|null,"why":"..."} at the first mismatch.
HttpResponse Verify(const ControlTargets& sim, const HttpRequest& req);

// Whether Verify() would refuse `req` as it reads it (a body that is not
// such a request: an unknown field, a wrong type, a value out of bounds),
// its 400 in *refusal; the history untouched. `ptz-sim run --expect`
// checks its file so, before anything runs.
bool VerifyRefused(const HttpRequest& req, HttpResponse* refusal);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_VERIFY_API_H_
