// What virtual time's `sleep` reads: its operands, as GNU sleep reads them,
// summed into the one step of ptz-sim's clock they come to; and where
// ptz-sim's control plane is.
#ifndef SIM_VIRTUAL_TIME_SLEEP_OPERANDS_H_
#define SIM_VIRTUAL_TIME_SLEEP_OPERANDS_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ptz_sim {

// The sum of `operands` in whole milliseconds, rounded up (a sleep is never
// shorter than asked; the clock moves in milliseconds): each a number with
// an optional fraction and an optional suffix s, m, h or d ("2", "0.5",
// "1.5m", ".25h"). False, with the one-line reason in *error, for an
// operand that is not one (a negative, "infinity", an exponent), for no
// operand, and for a sum over `max_ms`.
// The same sum in nanoseconds, for a clock that counts them.
bool SleepNanoseconds(const std::vector<std::string>& operands,
                      std::int64_t max_ms, std::int64_t* ns,
                      std::string* error);

bool SleepMilliseconds(const std::vector<std::string>& operands,
                       std::int64_t max_ms, std::int64_t* ms,
                       std::string* error);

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

#endif  // SIM_VIRTUAL_TIME_SLEEP_OPERANDS_H_
