// What `ptz-sim --help` and `--version` print. Apart from the options: the
// help shows the control plane's endpoints, which the options do not need.
#ifndef SIM_PROGRAM_SIM_HELP_H_
#define SIM_PROGRAM_SIM_HELP_H_

#include <string>

namespace ptz_sim {

// What --help prints: the flags with their defaults, the methods and status
// codes they take, and the log's formats.
std::string SimHelp();

// What --version prints: "ptz-sim 0.1.0 (gRPC ..., protobuf ..., ...)".
std::string SimVersion();

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_SIM_HELP_H_
