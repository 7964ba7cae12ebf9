// libptz-sim-step.so: the time library's HTTP side, loaded only at a
// program's first sleep, so that a program that never sleeps never loads
// the HTTP client and what it links (TLS, compression).
#include "sim/virtual_time/clock_step_export.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sim/virtual_time/clock_step.h"

extern "C" __attribute__((visibility("default"))) int ptz_sim_step_clock(
    std::int64_t ms, char* error, std::size_t error_size) {
  ptz_sim::ControlAddress address;
  std::string where;
  std::string why;
  if (ptz_sim::ControlAddressFromEnvironment(&address, &where, &why) &&
      ptz_sim::StepSimClock(address, where, ms, nullptr, &why)) {
    return 1;
  }
  if (error_size > 0) {
    std::strncpy(error, why.c_str(), error_size - 1);
    error[error_size - 1] = '\0';
  }
  return 0;
}
