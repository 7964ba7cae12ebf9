// ptz-sim's command line.
#ifndef SIM_PROGRAM_SIM_OPTIONS_H_
#define SIM_PROGRAM_SIM_OPTIONS_H_

#include <cstddef>
#include <string>
#include <vector>

#include "command_log.h"
#include "driver_service.h"
#include "sim_service.h"

namespace ptz_sim {

inline constexpr int kDefaultPort = ptz_protocol::kServicePort;
// The longest --fail message: ptzctl prints status messages up to this long
// intact.
inline constexpr size_t kMaxFailMessageBytes = 64 * 1024;

struct SimOptions {
  int port = kDefaultPort;  // 0 picks a free port
  bool quiet = false;
  bool help = false;
  LogFormat log_format = LogFormat::kText;
  FaultPlan faults;
};

// What --help prints: the flags with their defaults, the methods and status
// codes they take, and the log's formats.
std::string SimHelp();

// Reads the arguments after the program name. On a bad one, returns false
// with a one-line reason in *error.
bool ParseSimOptions(const std::vector<std::string>& args, SimOptions* options,
                     std::string* error);

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_SIM_OPTIONS_H_
