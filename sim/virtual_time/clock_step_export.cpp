// libptz-sim-step.so: virtual time's `sleep` outside a run, loaded only
// there, so that a sleep inside a run never loads the HTTP client and what
// it links (TLS, compression).
#include "sim/virtual_time/clock_step_export.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/virtual_time/clock_step.h"

extern "C" __attribute__((visibility("default"))) int ptz_sim_step_clock(
    std::int64_t ms, volatile std::sig_atomic_t* step_sent, char* error,
    std::size_t error_size) {
  ptz_sim::ControlAddress address;
  std::string where;
  std::string why;
  if (ptz_sim::ControlAddressFromEnvironment(&address, &where, &why) &&
      ptz_sim::StepSimClock(address, where, ms, step_sent, &why)) {
    return 1;
  }
  if (error_size > 0) {
    std::strncpy(error, why.c_str(), error_size - 1);
    error[error_size - 1] = '\0';
  }
  return 0;
}
