// What every request to the control plane must pass before it is routed.
// Any web page open in the user's browser can send requests to localhost,
// so it answers only requests addressed to a loopback name, takes changes
// only as JSON and only from its own origin; and no body over the bound.
#ifndef SIM_CONTROL_REQUEST_GUARD_H_
#define SIM_CONTROL_REQUEST_GUARD_H_

#include <cstddef>

#include "sim/control/body_bound.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// True, with the refusal in *refusal, for a request it must not serve;
// `http_port` is the control plane's own, for the origins it owns, and
// `watch_port` a second one serving it (0: none).
bool RequestRefused(const HttpRequest& req, int http_port, int watch_port,
                    HttpResponse* refusal);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_REQUEST_GUARD_H_
