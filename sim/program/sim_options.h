// ptz-sim's command line.
#ifndef SIM_PROGRAM_SIM_OPTIONS_H_
#define SIM_PROGRAM_SIM_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/clock/sim_clock.h"
#include "sim/log/command_log.h"
#include "sim/service/fault_table.h"
#include "sim/service/service_switch.h"
#include "sim/unit/ptz_unit.h"

namespace ptz_sim {

inline constexpr int kDefaultPort = ptz_protocol::kServicePort;
// The control plane's, next to the service's.
inline constexpr int kDefaultHttpPort = ptz_protocol::kSimControlPort;

struct SimOptions {
  int port = kDefaultPort;  // 0 picks a free port
  bool http = true;         // the control plane on
  int http_port = kDefaultHttpPort;
  bool quiet = false;
  bool help = false;
  bool version = false;
  LogFormat log_format = LogFormat::kText;
  ClockMode clock = ClockMode::kReal;
  FaultPlan faults;
  // The unit simulated: --unit's profile, or the default one.
  UnitProfile unit;
  // Set for later at the start, in the order given.
  std::vector<ServiceSwitch::Outage> restarts;
  // Once both listeners accept, one JSON line naming this instance goes to
  // this inherited descriptor, which is then closed; -1: none.
  int ready_fd = -1;
  // Every call the history keeps, a JSON line each, written here as kept.
  int journal_fd = -1;
  // Stop when the process that started this one ends.
  bool exit_with_parent = false;
  // A manual clock published here for the time library; empty: not.
  std::string clock_file;
  std::string clock_socket;
  // Inherited listening sockets the control plane also serves (a run's
  // window to the machine's own loopback).
  std::vector<int> http_fds;
};

// How `ptz-sim run` is called, as the help and its refusals say it.
inline constexpr char kRunSynopsis[] =
    "ptz-sim run [OPTIONS] -- COMMAND [ARG...]";

// One flag of ptz-sim: its names ("--port", or "-q, --quiet"), the value
// it takes (nullptr: none), its help (lines after the first are indented to
// the help's column), whether `ptz-sim run` sets it itself (or it makes no
// sense there), and what it sets from its value.
struct SimFlag {
  const char* names;
  const char* value;
  const char* help;
  bool owned_by_run;
  bool (*set)(const std::string& flag, const std::string& value,
              SimOptions* options, std::string* error);
};

// The flag named `flag` ("-q" or "--quiet"); null for none.
const SimFlag* FindSimFlag(const std::string& flag);

// Every flag's help, one entry per flag, its help beside it from `column`
// (below it when the flag is wider).
std::string SimFlagsHelp(std::size_t column);

// Reads the arguments after the program name. On a bad one, returns false
// with a one-line reason in *error.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions* options,
                     std::string* error);

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_SIM_OPTIONS_H_
