/*
 * Splits a typed address into a bare host and a port, and joins them again for a Host header; IPv6
 * brackets come off in parsing and go back on in HostHeader().
 */
#include "sim/base/control_address.h"

#include <cstdint>

#include "sim/base/text.h"

namespace ptz_sim {

std::string ControlAddress::HostHeader() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseControlAddress(const std::string& text, ControlAddress* address,
                         std::string* error) {
  std::string rest = text;
  if (rest.rfind("http://", 0) == 0) rest.erase(0, 7);
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  std::string host;
  std::string port;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find("]:");
    // For "[::1]:48058" close is 4, so the host is the 3 characters from 1 and the port starts at
    // 6.
    if (close != std::string::npos) {
      host = rest.substr(1, close - 1);
      port = rest.substr(close + 2);
    }
  } else {
    const std::size_t colon = rest.rfind(':');
    if (colon != std::string::npos &&
        rest.find(':') == colon) {  // one colon: IPv6 needs brackets
      host = rest.substr(0, colon);
      port = rest.substr(colon + 1);
    }
  }
  // A shape that neither branch accepted, such as "::1:48058", arrives here with an empty host and
  // is refused. *address is written only after these checks, so a failure leaves it as it was.
  std::uint64_t number = 0;
  if (host.empty() || port.size() > 5 || !ParseDigits(port, 65535, &number) ||
      number == 0 || host.find_first_of("/?#@ ") != std::string::npos) {
    *error = "host:port, such as localhost:48058 or [::1]:48058, got: " + text;
    return false;
  }
  address->host = host;
  address->port = static_cast<int>(number);
  return true;
}

}  // namespace ptz_sim
