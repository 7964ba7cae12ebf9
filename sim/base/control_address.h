// Where ptz-sim's control plane is, as a flag or PTZ_SIM_HTTP says it.
#ifndef SIM_BASE_CONTROL_ADDRESS_H_
#define SIM_BASE_CONTROL_ADDRESS_H_

#include <string>

namespace ptz_sim {

struct ControlAddress {
  std::string host;  // "localhost", "127.0.0.1", "::1"
  int port = 0;
  // What a request's Host header says: "[::1]:48058" for an IPv6 host.
  std::string HostHeader() const;
};

// "host:port" ("localhost:48058", "[::1]:48058"), with or without
// "http://" before it and "/" after. False, with the reason in *error,
// for anything else.
bool ParseControlAddress(const std::string& text, ControlAddress* address,
                         std::string* error);

}  // namespace ptz_sim

#endif  // SIM_BASE_CONTROL_ADDRESS_H_
