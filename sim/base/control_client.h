// One request to ptz-sim's control plane and its whole answer: the one
// client of it, for the `sleep` shim's step and a run's results alike.
#ifndef SIM_BASE_CONTROL_CLIENT_H_
#define SIM_BASE_CONTROL_CLIENT_H_

#include <cstddef>
#include <string>

#include "sim/base/control_address.h"

namespace ptz_sim {

struct ControlRequest {
  std::string method;  // "GET", "POST"
  std::string path;
  std::string body;  // sent as JSON where not empty
  // The library's bounds are per connect and per read or write.
  int connect_seconds = 5;
  int read_seconds = 10;
  // An answer longer than this is not ptz-sim's, and not read on.
  std::size_t max_answer = 64 * 1024;
};

struct ControlAnswer {
  int status = 0;
  std::string body;
};

// False, with why (the library's word for it, or the bound), when no
// whole answer came.
bool AskControlPlane(const ControlAddress& address,
                     const ControlRequest& request, ControlAnswer* answer,
                     std::string* why);

}  // namespace ptz_sim

#endif  // SIM_BASE_CONTROL_CLIENT_H_
