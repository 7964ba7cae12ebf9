// How ptz-sim reads words and numbers, wherever they come from (its flags,
// the control plane's paths, queries and bodies): one way for all of them.
#ifndef SIM_BASE_TEXT_H_
#define SIM_BASE_TEXT_H_

#include <cstdint>
#include <string>

namespace ptz_sim {

// `text` in lower case, ASCII letters only; other bytes, NUL included, are
// kept as they are.
std::string Lower(std::string text);

// A whole number written in decimal digits alone: no sign, no space, no
// prefix. False when `text` is anything else, or its value exceeds `max`.
bool ParseDigits(const std::string& text, std::uint64_t max,
                 std::uint64_t* value);

}  // namespace ptz_sim

#endif  // SIM_BASE_TEXT_H_
