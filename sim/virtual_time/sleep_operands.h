// What virtual time's `sleep` reads: its operands, as GNU sleep reads them,
// summed into the one step of ptz-sim's clock they come to.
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

}  // namespace ptz_sim

#endif  // SIM_VIRTUAL_TIME_SLEEP_OPERANDS_H_
