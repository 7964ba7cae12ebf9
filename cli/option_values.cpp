#include "option_values.h"

#include <cmath>
#include <cstdlib>
#include <limits>

namespace KESTRAVON {
namespace PTZ {

std::int32_t SaturatingTruncate(double value) {
  using Limits = std::numeric_limits<std::int32_t>;
  if (std::isnan(value)) return 0;
  // Compare before converting: both limits are exact doubles.
  if (value >= static_cast<double>(Limits::max())) return Limits::max();
  if (value <= static_cast<double>(Limits::min())) return Limits::min();
  return static_cast<std::int32_t>(value);
}

Direction DirectionFromText(const char* text) {
  const std::int32_t value = SaturatingTruncate(std::strtod(text, nullptr));
  if (value > 0) return Direction::kPositive;
  if (value < 0) return Direction::kNegative;
  return Direction::kStop;
}

bool OnFromText(const char* text) {
  // The whole 64-bit value decides: 4294967296 is on, not a wrapped 0.
  return std::strtoll(text, nullptr, 10) > 0;
}

}  // namespace PTZ
}  // namespace KESTRAVON
