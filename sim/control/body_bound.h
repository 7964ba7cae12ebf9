// How large a body the control plane reads: the one bound for its requests
// and for what is read as one of its bodies (a --faults file, a run's
// --expect).
#ifndef SIM_CONTROL_BODY_BOUND_H_
#define SIM_CONTROL_BODY_BOUND_H_

#include <cstddef>

#include "sim/service/fault_table.h"

namespace ptz_sim {

// Room for a 64 KiB message whatever its characters, each of which JSON may
// spell as six ("\u0001").
inline constexpr std::size_t kMaxControlBodyBytes =
    6 * kMaxFailMessageBytes + 4096;

}  // namespace ptz_sim

#endif  // SIM_CONTROL_BODY_BOUND_H_
