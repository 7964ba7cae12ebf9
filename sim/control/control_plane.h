// ptz-sim's control plane: what a test script (or the live view) asks of the
// simulator while it runs, over HTTP with JSON in and out. It reads the
// unit and the call history, resets them, and sets faults and delays; and
// it serves the live view, a page and its stream of events. It moves a
// manual clock on, and answers requests that wait for a call or for the
// unit to stand still.
//
// This class routes: each request passes the guard (request_guard.h), then
// goes to the handler of its path and verb, in the file of what it serves
// (unit_api, history_api, fault_api, clock_api, live_view). It knows no server
// library: requests and answers are plain values (http_types.h).
#ifndef SIM_CONTROL_CONTROL_PLANE_H_
#define SIM_CONTROL_CONTROL_PLANE_H_

#include <string>
#include <vector>

#include "sim/control/control_targets.h"
#include "sim/control/live_view.h"
#include "sim/control/page_assets.h"
#include "sim/control/wait_slots.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

class ControlPlane {
 public:
  // The parts in `targets` must outlive it.
  explicit ControlPlane(ControlTargets targets);

  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // The ports once bound: the service's, which health reports, and its
  // own, for the origins it calls its own; and a second one of its own
  // where it has one.
  void set_ports(int grpc_port, int http_port, int watch_port = 0) {
    sim_.grpc_port = grpc_port;
    sim_.http_port = http_port;
    sim_.watch_port = watch_port;
  }

  // Answers any request: the checks first, then the route.
  HttpResponse Handle(const HttpRequest& req);

  // The endpoints as --help lists them: "  VERB   PATH   what it does",
  // its lines under it.
  static std::string Help();

  // Tells the live view's viewers of a call answered: its JSON object. Never
  // waits for them.
  void CallAnswered(const std::string& json) { live_.CallAnswered(json); }
  // Whether a request waits for something a call of `method` may bring (the
  // call itself, or the unit still): if not, the call need not wake it.
  bool WaitsFor(const std::string& method) const {
    return waits_.WaitsFor(method);
  }
  // Tells the live view's viewers the service went down or came back; the
  // switch is busy meanwhile, so it says how it stands.
  void ServiceChanged(const ServiceSwitch::Status& status) {
    live_.ServiceChanged(status);
  }
  // Ends the viewers' streams, so that the HTTP side can stop.
  void Stop() { live_.Stop(); }

 private:
  // What a change may change besides what it answers, for the live view.
  enum Changes : unsigned {
    kNothing = 0,
    kUnit = 1,     // the unit's state
    kFaults = 2,   // faults and delays
    kHistory = 4,  // the calls kept
  };
  // A handler; `method` is the service method a path names, where it does.
  using Route = HttpResponse (*)(ControlPlane& plane, const HttpRequest& req,
                                 const std::string& method);
  struct Endpoint {
    const char* verb;   // GET, POST, PUT or DELETE
    const char* path;   // with takes_method, the part before the name
    bool takes_method;  // the path ends in a method's name
    unsigned changes;   // told to the live view when it succeeds
    Route route;
    const char* help;  // what --help says of it, lines split by '\n'
  };
  // Every endpoint but the page's own files.
  static const std::vector<Endpoint>& Endpoints();

  // Tells the live view of what a change did.
  void Tell(unsigned changes);

  ControlTargets sim_;
  LiveView live_{&sim_};
  WaitSlots waits_;
  const PageAsset* page_ = nullptr;       // "/"
  std::vector<const PageAsset*> assets_;  // the page's other files
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_CONTROL_PLANE_H_
