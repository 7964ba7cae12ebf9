// How ptzctl reads the values of its options. Kept apart from main() and from
// gRPC so they can be tested and fuzzed on their own.
#ifndef CLI_OPTION_VALUES_H_
#define CLI_OPTION_VALUES_H_

#include <cstdint>

#include "ptz_client/client.h"

namespace KESTRAVON {
namespace PTZ {

// Reads a number as strtod() does (leading blanks, decimal, hex, inf, nan;
// trailing text ignored; no number gives 0), truncates it toward zero into
// the 32-bit range, saturating, and maps >0 / 0 / <0 to positive / stop /
// negative. NaN means stop.
Direction DirectionFromText(const char* text);

// Truncates toward zero and saturates at the int32 limits; NaN gives 0.
// A plain cast of an out-of-range double is undefined behaviour.
std::int32_t SaturatingTruncate(double value);

// Reads a base-10 integer as strtoll() does (no digits give 0, overflow
// saturates) and means on when the whole 64-bit value is greater than 0.
bool OnFromText(const char* text);

}  // namespace PTZ
}  // namespace KESTRAVON

#endif  // CLI_OPTION_VALUES_H_
