// The control plane's answers about the driver service itself: whether it
// serves, and taking it down and bringing it back, as a device's service
// crashes and is started again.
#ifndef SIM_CONTROL_SERVICE_API_H_
#define SIM_CONTROL_SERVICE_API_H_

#include "sim/control/control_targets.h"
#include "sim/control/json_body.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// {"serving":true|false,"back_at":T|null}, T on the simulator's clock.
Json ServiceObject(const ServiceSwitch::Status& status);
// 409: the service was asked to serve and cannot listen, and why.
HttpResponse CannotListen(const std::string& error);
// GET /api/service.
HttpResponse ServiceNow(const ControlTargets& sim);
// PUT /api/service {"serving":false}: down now, every connection closed,
// until {"serving":true} (or a reset) brings it back on the same ports.
HttpResponse SetService(const ControlTargets& sim, const HttpRequest& req);
// POST /api/service/restart {"down_ms":N,"home":true}: down now, back once
// the simulator's clock has moved on N ms (0 to a day), the unit homed as
// it comes back where "home" says so; with "at_ms", once the clock is
// there (409 for a time it has passed).
HttpResponse RestartService(const ControlTargets& sim, const HttpRequest& req);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_SERVICE_API_H_
