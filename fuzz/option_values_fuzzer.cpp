// Arbitrary text through ptzctl's option-value readers, checked against a
// plain statement of the same rules: no crash, no undefined behaviour (the
// build carries UBSan's float-cast-overflow check), no disagreement.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "option_values.h"

namespace {

using KESTRAVON::PTZ::Direction;

// A direction is positive from 1 up, negative from -1 down, stop between
// (and for NaN, which compares false both ways).
Direction ReferenceDirection(const char* text) {
  const double value = std::strtod(text, nullptr);
  if (value >= 1.0) return Direction::kPositive;
  if (value <= -1.0) return Direction::kNegative;
  return Direction::kStop;
}

// On when the leading base-10 integer is above zero: blanks, then an optional
// sign, then digits of which at least one is not 0, and no minus sign.
bool ReferenceOn(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  bool nonzero = false;
  for (; *p >= '0' && *p <= '9'; ++p) nonzero = nonzero || *p != '0';
  return nonzero && !negative;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  // Option values arrive as C strings: they end at the first NUL.
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* value = text.c_str();
  if (KESTRAVON::PTZ::DirectionFromText(value) != ReferenceDirection(value))
    std::abort();
  if (KESTRAVON::PTZ::OnFromText(value) != ReferenceOn(value)) std::abort();
  return 0;
}
