// ptz-sim's command line.
#ifndef SIM_PROGRAM_SIM_OPTIONS_H_
#define SIM_PROGRAM_SIM_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "command_log.h"
#include "driver_service.h"
#include "fault_table.h"
#include "sim_clock.h"

namespace ptz_sim {

inline constexpr int kDefaultPort = ptz_protocol::kServicePort;
// The control plane's, next to the service's.
inline constexpr int kDefaultHttpPort = kDefaultPort + 1;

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
};

// What --help prints: the flags with their defaults, the methods and status
// codes they take, and the log's formats.
std::string SimHelp();

// What --version prints: "ptz-sim 0.1.0 (gRPC ..., protobuf ..., ...)".
std::string SimVersion();

// Reads the arguments after the program name. On a bad one, returns false
// with a one-line reason in *error.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions* options,
                     std::string* error);

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_SIM_OPTIONS_H_
