// A POST /api/verify request, read whole and checked before anything is
// compared: the cursor, how to compare, and each expected call.
#ifndef SIM_CONTROL_VERIFY_REQUEST_H_
#define SIM_CONTROL_VERIFY_REQUEST_H_

#include <cstdint>
#include <string>
#include <vector>

#include "sim/control/json_body.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// An expected call, read and checked.
struct Expected {
  Json given;  // as the request gave it: its fields are what is checked
  std::string method;
  std::string event;  // instead of a call: the service "down" or "up"
  std::int64_t after_ms = 0;
  std::int64_t t = 0;
  std::int64_t tolerance_ms = 0;
  double tolerance = 0;  // of the unit's positions
};

// A verify request, read whole and checked.
struct VerifyAsked {
  std::int64_t since = 0;
  bool exact = false;
  bool all = false;  // every mismatch, not the first alone
  std::vector<Expected> expected;
};

// `req` read as a verify request into *asked; false, with its 400 in
// *refusal, for an unknown field, a wrong type or a value out of bounds.
bool ReadVerify(const HttpRequest& req, VerifyAsked* asked,
                HttpResponse* refusal);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_VERIFY_REQUEST_H_
