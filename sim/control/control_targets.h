// What the control plane's handlers work on: the simulator's parts, owned
// by the Simulator, which outlives the control plane.
#ifndef SIM_CONTROL_CONTROL_TARGETS_H_
#define SIM_CONTROL_CONTROL_TARGETS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "sim/clock/sim_clock.h"
#include "sim/history/call_history.h"
#include "sim/service/fault_table.h"
#include "sim/service/service_switch.h"
#include "sim/unit/ptz_unit.h"

namespace ptz_sim {

struct ControlTargets {
  PtzUnit* unit = nullptr;
  FaultTable* faults = nullptr;
  CallHistory* history = nullptr;
  // Calls received so far, answered or not.
  std::function<std::uint64_t()> calls_received;
  // What moves the unit and gives every `t`: real, or moved on by the
  // control plane.
  SimClock* clock = nullptr;
  int grpc_port = 0;
  // The control plane's own, once bound: its origins are the ones it calls
  // its own.
  int http_port = 0;
  // A second port serving the same control plane (a run's window to the
  // machine's own loopback), 0 if none: its origins are ours too.
  int watch_port = 0;
  // Which simulator answers: its process and a random id of this run of it.
  long pid = 0;
  std::string instance;
  // Takes the driver service down and brings it back.
  ServiceSwitch* service = nullptr;
  // Real time, which waits and the live view's pace are measured in on
  // either clock; tests pass one they move by hand.
  std::function<std::chrono::steady_clock::time_point()> real_now =
      std::chrono::steady_clock::now;
  // Calls received but not yet answered or ended (held ones among them);
  // absent: none.
  std::function<std::uint64_t()> calls_in_flight = nullptr;
  // Calls answered with a failure, or ended without an answer; absent:
  // none.
  std::function<std::uint64_t()> calls_failed = nullptr;
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_CONTROL_TARGETS_H_
