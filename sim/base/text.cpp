#include "text.h"

#include <algorithm>
#include <cctype>

namespace ptz_sim {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(std::tolower(c));
  });
  return text;
}

bool ParseDigits(const std::string& text, std::uint64_t max,
                 std::uint64_t* value) {
  if (text.empty()) return false;
  std::uint64_t number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Leading zeros cost nothing; a value past `max` fails before it can
    // overflow.
    if (number > (max - digit) / 10) return false;
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

}  // namespace ptz_sim
