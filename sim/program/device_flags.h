// The flags that shape the simulated device, read from their values and
// files: each method's failures, delays and refusals (--fail, --delay,
// --refuse, --faults) and the unit's profile (--unit), all read as the
// control plane reads them, so that a flag and a request never differ.
#ifndef SIM_PROGRAM_DEVICE_FLAGS_H_
#define SIM_PROGRAM_DEVICE_FLAGS_H_

#include <string>

#include "sim/program/sim_options.h"

namespace ptz_sim {

// Each sets *options from `value` of `flag`; false, with a one-line reason
// in *error, when the value is not one it takes.
// --fail METHOD=CODE[:MESSAGE]: every call of the method fails.
bool SetFail(const std::string& flag, const std::string& value,
             SimOptions* options, std::string* error);
// --delay METHOD=MS: the method's plain delay.
bool SetDelay(const std::string& flag, const std::string& value,
              SimOptions* options, std::string* error);
// --refuse METHOD: every call of the method answered refused.
bool SetRefuse(const std::string& flag, const std::string& value,
               SimOptions* options, std::string* error);
// --faults FILE: every method's entries, as PUT /api/faults takes them; a
// method the file names drops what earlier flags set for it.
bool SetFaults(const std::string& flag, const std::string& value,
               SimOptions* options, std::string* error);
// --unit FILE: the unit's profile, checked whole before anything starts.
bool SetUnit(const std::string& flag, const std::string& value,
             SimOptions* options, std::string* error);

}  // namespace ptz_sim

#endif  // SIM_PROGRAM_DEVICE_FLAGS_H_
