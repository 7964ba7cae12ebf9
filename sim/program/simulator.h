// ptz-sim as one object: it owns every part (the log, the unit, the fault
// table, the history, the gRPC service and server, the front door, the
// control plane and its HTTP server), builds them in the order they need
// each other, and stops and destroys them in the reverse. main() reads the
// options, makes one, and waits for a stop signal.
#ifndef SIM_PROGRAM_SIMULATOR_H_
#define SIM_PROGRAM_SIMULATOR_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/clock/clock_driver.h"
#include "sim/clock/clock_share.h"
#include "sim/clock/sim_clock.h"
#include "sim/control/control_plane.h"
#include "sim/frontend/frontend.h"
#include "sim/history/call_history.h"
#include "sim/http/http_server.h"
#include "sim/log/log_writer.h"
#include "sim/program/sim_options.h"
#include "sim/service/fault_table.h"
#include "sim/service/service_switch.h"
#include "sim/service/sim_service.h"
#include "sim/unit/ptz_unit.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace ptz_sim {

class Simulator {
 public:
  explicit Simulator(const SimOptions& options);
  ~Simulator();  // Stop()s.

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Binds both ports before anything is served, so that a taken one is an
  // error at once, then serves. False, with a one-line reason in *error.
  bool Start(std::string* error);
  // "listening on localhost:48057; control plane on http://...": said once
  // Start() has succeeded.
  std::string ListeningLine() const;
  // {"pid":P,"instance":ID,"grpc_port":G,"http_port":H}: which simulator
  // this is, as /api/health says it, once Start() has succeeded.
  std::string ReadyLine() const;

  // Commands received so far.
  std::uint64_t received() const { return service_.received(); }

  // No new connections; calls in flight get a grace period of 2 s, then are
  // cancelled, and the control plane's clients get theirs meanwhile; then
  // the log gets half a second to catch up. Once only; later calls do
  // nothing.
  void Stop();
  // "stopped after N commands...", once stopped.
  std::string StoppedLine() const;

 private:
  // Listens on `port` (-1: as bound already) and serves, calling
  // `listening` (where given) before the first connection is taken; false,
  // with why, when it cannot.
  bool Serve(int port, std::string* error,
             const std::function<void()>& listening = nullptr);
  // Listens no more and closes every connection, as a crashed service's
  // would be; the control plane stays.
  void StopServing();
  // Said to the log, the history and the live view.
  void ServiceChanged(const ServiceSwitch::Status& now);

  const SimOptions options_;
  // A random id of this run of ptz-sim: a script can tell whether the one
  // that answers is the one it started.
  const std::string instance_;
  // Declared in the order they are built: each needs only those above it.
  SimClock clock_;
  // Moves a published clock for the run that started us.
  std::unique_ptr<ClockDriver> driver_;
  std::unique_ptr<ClockShare> clock_share_;
  std::unique_ptr<LogWriter> log_;
  PtzUnit unit_;
  FaultTable faults_;
  std::unique_ptr<CallHistory> history_;  // kept for the control plane only
  SimService service_;
  ServiceSwitch switch_;
  std::unique_ptr<ControlPlane> control_;
  std::unique_ptr<HttpServer> http_;
  Frontend frontend_;
  std::unique_ptr<grpc::Server> server_;
  bool stopped_ = false;
};

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_SIMULATOR_H_
