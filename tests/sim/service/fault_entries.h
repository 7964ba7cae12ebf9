// A failure entry of a method's faults, as the flags and the control plane
// make one, for the tests that set one directly.
#ifndef TESTS_SIM_SERVICE_FAULT_ENTRIES_H_
#define TESTS_SIM_SERVICE_FAULT_ENTRIES_H_

#include <cstdint>
#include <optional>
#include <string>

#include "sim/service/fault_table.h"

namespace ptz_test {

// Fails the calls it takes with `code` and `message`: `times` of them, or
// every one until cleared.
inline ptz_sim::Fault Failure(grpc::StatusCode code, std::string message,
                              std::optional<std::uint64_t> times = {}) {
  ptz_sim::Fault fault;
  fault.kind = ptz_sim::FaultKind::kFail;
  fault.code = code;
  fault.message = std::move(message);
  fault.times = times;
  return fault;
}

}  // namespace ptz_test

#endif  // TESTS_SIM_SERVICE_FAULT_ENTRIES_H_
