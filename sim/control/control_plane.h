// ptz-sim's control plane: what a test script (or the live view) asks of the
// simulator while it runs, over HTTP with JSON in and out. It reads the
// unit and the call history, resets them, and sets faults and delays; and
// it serves the live view, a page and its stream of events.
//
// Any web page open in the user's browser can send requests to localhost,
// so it answers only requests addressed to a loopback name, takes changes
// only as JSON and only from its own origin, and sends no CORS headers.
#ifndef SIM_CONTROL_CONTROL_PLANE_H_
#define SIM_CONTROL_CONTROL_PLANE_H_

#include <httplib.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "call_history.h"
#include "event_hub.h"
#include "fault_table.h"
#include "ptz_unit.h"

namespace ptz_sim {

// The largest body it reads: room for a 64 KiB message whatever its
// characters, each of which JSON may spell as six ("\u0001").
inline constexpr std::size_t kMaxControlBodyBytes =
    6 * kMaxFailMessageBytes + 4096;

class ControlPlane {
 public:
  // What the control plane works on; all must outlive it.
  struct Simulator {
    PtzUnit* unit;
    FaultTable* faults;
    CallHistory* history;
    std::function<std::uint64_t()> calls_received;
    std::chrono::steady_clock::time_point started;
    int grpc_port;
  };

  explicit ControlPlane(Simulator simulator);

  // The port it is served on, for the origins it calls its own.
  void set_http_port(int port) { http_port_ = port; }

  // Answers any request: the checks first, then the route.
  void Handle(const httplib::Request& req, httplib::Response& res);

  // Tells the live view's viewers of a call answered: its JSON object. Never
  // waits for them.
  void CallAnswered(const std::string& json);
  // Ends the viewers' streams, so that the HTTP side can stop.
  void Stop() { events_.Stop(); }

 private:
  using Route = std::function<void(const httplib::Request&, httplib::Response&,
                                   const std::string&)>;
  struct Endpoint {
    std::string path;   // with takes_method, the part before the name
    bool takes_method;  // the path ends in a method's name
    std::string verb;   // GET, POST, PUT or DELETE
    Route route;
  };

  // True, with the refusal answered, for a request it must not serve.
  bool Refused(const httplib::Request& req, httplib::Response& res) const;

  void Health(httplib::Response& res) const;
  // {"unit":{...},"calls":N,"t":MS}, now.
  std::string StateJson() const;
  void Events(httplib::Response& res);
  void Calls(const httplib::Request& req, httplib::Response& res) const;
  void Reset(const httplib::Request& req, httplib::Response& res);
  void Faults(httplib::Response& res) const;
  void Delays(httplib::Response& res) const;
  void SetFault(const httplib::Request& req, httplib::Response& res,
                const std::string& method);
  void SetDelay(const httplib::Request& req, httplib::Response& res,
                const std::string& method);

  Simulator sim_;
  int http_port_ = 0;
  std::vector<Endpoint> endpoints_;
  // 16 viewers at most: they hold a connection each, of the 32 served at
  // once, and leave the rest to the API.
  EventHub events_{16, 256};
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_CONTROL_PLANE_H_
