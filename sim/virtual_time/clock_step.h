// Moving ptz-sim's manual clock on through its control plane, believing
// only ptz-sim: what the `sleep` shim does for a sleep outside a run
// (inside one, it waits on the run's clock instead).
#ifndef SIM_VIRTUAL_TIME_CLOCK_STEP_H_
#define SIM_VIRTUAL_TIME_CLOCK_STEP_H_

#include <csignal>
#include <cstdint>
#include <string>

#include "sim/base/control_address.h"

namespace ptz_sim {

// The control plane at PTZ_SIM_HTTP, or localhost:48058 when it is not set;
// *where is what was read. False, with why, for a bad PTZ_SIM_HTTP.
bool ControlAddressFromEnvironment(ControlAddress* address, std::string* where,
                                   std::string* error);

// Asks for the clock (it must be ptz-sim's, and manual), then moves it on
// by `ms` (0: only the asking) and checks that the answer shows it at least
// that far on. *step_sent, where given, is set just before the step goes
// out. False, with a one-line reason naming `where`, when the clock was not
// moved on, or may have been without an answer saying so.
bool StepSimClock(const ControlAddress& address, const std::string& where,
                  std::int64_t ms, volatile std::sig_atomic_t* step_sent,
                  std::string* error);

}  // namespace ptz_sim

#endif  // SIM_VIRTUAL_TIME_CLOCK_STEP_H_
