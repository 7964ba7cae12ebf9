// The control plane's handlers fed any body on any route, as its HTTP
// server would hand them a request: no input may crash it, take long
// (libFuzzer's -timeout), swell it (-rss_limit_mb), or answer other than
// one of its statuses with a JSON body. The first byte picks the route:
// every one, an unknown path and a wrong verb.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/clock/sim_clock.h"
#include "sim/control/control_plane.h"
#include "sim/history/call_history.h"
#include "sim/log/command_log.h"
#include "sim/service/fault_table.h"
#include "sim/service/service_switch.h"
#include "sim/unit/ptz_unit.h"

namespace {

struct Route {
  const char* method;
  const char* path;
  const char* query;  // name=value, or ""
};

constexpr Route kRoutes[] = {
    {"PUT", "/api/state", ""},
    {"POST", "/api/reset", ""},
    {"POST", "/api/clock/advance", ""},
    {"POST", "/api/verify", ""},
    {"PUT", "/api/faults", ""},
    {"PUT", "/api/delays", ""},
    {"PUT", "/api/faults/pan", ""},
    {"PUT", "/api/faults/light", ""},
    {"PUT", "/api/faults/focus", ""},
    {"PUT", "/api/delays/tilt", ""},
    {"GET", "/api/calls", "since"},
    {"GET", "/api/calls", "method"},
    {"GET", "/api/calls", "wait_ms"},
    {"GET", "/api/state", "timeout_ms"},
    {"GET", "/api/faults", ""},
    {"GET", "/api/events", ""},
    {"GET", "/api/health", ""},
    {"GET", "/api/delays", ""},
    {"GET", "/api/clock", ""},
    {"GET", "/api/state", ""},
    {"GET", "/", ""},
    {"DELETE", "/api/calls", ""},
    {"DELETE", "/api/faults", ""},
    {"DELETE", "/api/delays", ""},
    {"DELETE", "/api/faults/zoom", ""},
    {"DELETE", "/api/delays/reset", ""},
    {"GET", "/api/service", ""},
    {"PUT", "/api/service", ""},
    {"POST", "/api/service/restart", ""},
    {"GET", "/api/nothing", ""},  // unknown: 404
    {"PATCH", "/api/state", ""},  // a wrong verb: 405
};

// The simulator's parts on a manual clock, made once: what one input
// leaves behind (faults, calls) is the next one's starting point, as on a
// long-running ptz-sim.
struct Sim {
  Sim() {
    history.SetListener([this](const std::string&, const std::string& json) {
      control.CallAnswered(json);
    });
    control.set_ports(48057, 48058);
  }
  ptz_sim::SimClock clock{ptz_sim::ClockMode::kManual};
  ptz_sim::PtzUnit unit{[this] { return clock.Now(); }};
  ptz_sim::FaultTable faults;
  ptz_sim::CallHistory history;
  // A service with nothing to close or bind: the switch's own decisions.
  ptz_sim::ServiceSwitch service{
      clock,
      {[] {},
       [](std::string*, const std::function<void()>& listening) {
         listening();
         return true;
       },
       [this] { unit.PowerOn(); },
       [](const ptz_sim::ServiceSwitch::Status&) {},
       {}}};
  ptz_sim::ControlPlane control{Targets()};

  ptz_sim::ControlTargets Targets() {
    ptz_sim::ControlTargets targets{
        &unit,  &faults, &history, [] { return std::uint64_t{0}; },
        &clock, 48057,   48058,    0,
        1,      "fuzz"};
    targets.service = &service;
    return targets;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  static Sim* const sim = new Sim;
  if (size == 0) return 0;
  const Route& route = kRoutes[data[0] % (sizeof kRoutes / sizeof *kRoutes)];
  ptz_sim::HttpRequest req;
  req.method = route.method;
  req.path = route.path;
  req.headers = {{"Host", "localhost:48058"},
                 {"Content-Type", "application/json"}};
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (route.query[0] != '\0') {
    req.params = {{route.query, rest}};
  } else {
    req.body = rest;
  }
  // A call now and then, so that listings and verify have calls to read.
  if (data[0] % 7 == 0) {
    ptz_sim::CommandRecord call;
    call.n = 1;
    call.method = "kpdPan";
    call.value = 2;
    call.ok = true;
    sim->history.Add(ptz_sim::KeptCallOf(call));
  }

  ptz_sim::HttpResponse res = sim->control.Handle(req);
  if (res.wait) {
    ptz_sim::HttpResponse answer;
    if (res.wait(&answer)) res = std::move(answer);
  }
  std::string body = res.body;
  if (res.stream) {
    std::string piece;
    // A live stream goes on while its viewer stays: a few pieces of it.
    const int pieces = res.live ? 3 : 1000;
    for (int i = 0; i < pieces && res.stream(&piece); ++i) {
      if (!res.live) body += piece;
      piece.clear();
    }
  }
  const bool known = res.status == 200 || res.status == 400 ||
                     res.status == 404 || res.status == 405 ||
                     res.status == 408 || res.status == 409 ||
                     res.status == 413 || res.status == 503;
  if (!known && !res.wait) std::abort();
  if (res.content_type == "application/json" && !res.wait &&
      !nlohmann::json::accept(body)) {
    std::abort();
  }
  return 0;
}
