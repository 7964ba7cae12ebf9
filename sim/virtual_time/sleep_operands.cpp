#include "sim/virtual_time/sleep_operands.h"

#include <cctype>

#include "sim/base/text.h"

namespace ptz_sim {
namespace {

// Wide enough for 18 digits of a day's nanoseconds, so every sum is exact.
__extension__ typedef unsigned __int128 Nanoseconds;

constexpr std::uint64_t kNanosPerSecond = 1000 * 1000 * 1000;
constexpr std::uint64_t kNanosPerMilli = 1000 * 1000;
// Digits kept of a whole part or a fraction: past them, a whole part is
// over any step, and a fraction is under a nanosecond (rounded up).
constexpr std::size_t kMaxDigits = 18;

// True for empty text too, which lets "5." and ".5" through; the caller refuses an operand with
// both sides empty.
bool AllDigits(const std::string& text) {
  for (const char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c)) == 0) return false;
  }
  return true;
}

// The value of at most kMaxDigits digits, all of them checked.
std::uint64_t DigitsValue(const std::string& digits) {
  std::uint64_t value = 0;
  ParseDigits(digits, UINT64_MAX, &value);
  return value;
}

// Callers pass at most kMaxDigits, and 10^18 fits in 64 bits; from 10^20 on the product would
// wrap.
std::uint64_t PowerOfTen(std::size_t n) {
  std::uint64_t value = 1;
  while (n-- > 0) value *= 10;
  return value;
}

// One operand in nanoseconds, rounded up; false when it is not a duration.
// `cap` is past any step: a larger value is told as `cap`, not computed.
bool OperandNanos(const std::string& operand, Nanoseconds cap,
                  Nanoseconds* nanos, std::string* why) {
  std::string text = operand;
  std::uint64_t unit = 1;  // seconds
  if (!text.empty()) {
    switch (text.back()) {
      case 's':
        unit = 1;
        break;
      case 'm':
        unit = 60;
        break;
      case 'h':
        unit = 60 * 60;
        break;
      case 'd':
        unit = 24 * 60 * 60;
        break;
      default:
        // 0 marks a last character that is no suffix, so it stays in the text. Only one suffix is
        // taken off: "1ms" leaves "1m", which fails the digit check.
        unit = 0;
    }
    if (unit != 0) {
      text.pop_back();
    } else {
      unit = 1;
    }
  }
  if (!text.empty() && text.front() == '+') text.erase(0, 1);
  const std::size_t point = text.find('.');
  std::string whole = text.substr(0, point);
  std::string fraction =
      point == std::string::npos ? "" : text.substr(point + 1);
  if ((whole.empty() && fraction.empty()) || !AllDigits(whole) ||
      !AllDigits(fraction)) {
    // Tested before the minus sign, so "-inf" gets this reason.
    if (Lower(operand).find("inf") != std::string::npos) {
      *why = "a manual clock cannot move on forever";
    } else if (!operand.empty() && operand.front() == '-') {
      *why = "a sleep is never negative";
    } else {
      *why = "a number with an optional fraction and suffix s, m, h or d";
    }
    return false;
  }
  // Leading zeros must not count towards kMaxDigits. A whole part of zeros only becomes empty
  // here.
  whole.erase(0, whole.find_first_not_of('0'));
  if (whole.size() > kMaxDigits) {
    *nanos = cap;
    return true;
  }
  Nanoseconds value =
      static_cast<Nanoseconds>(DigitsValue(whole)) * unit * kNanosPerSecond;
  // Past kMaxDigits a fraction only rounds the last nanosecond up.
  bool beyond = false;
  if (fraction.size() > kMaxDigits) {
    beyond = fraction.find_first_not_of('0', kMaxDigits) != std::string::npos;
    fraction.resize(kMaxDigits);
  }
  if (!fraction.empty()) {
    // Multiplying before dividing keeps the fraction exact. "1.5m" gives 60 s from the whole part,
    // then 5 * 60 s / 10 = 30 s, so 90 s in all.
    const Nanoseconds scaled = static_cast<Nanoseconds>(DigitsValue(fraction)) *
                               unit * kNanosPerSecond;
    const std::uint64_t divisor = PowerOfTen(fraction.size());
    value += scaled / divisor;
    if (scaled % divisor != 0 || beyond) ++value;
  } else if (beyond) {
    ++value;
  }
  *nanos = value < cap ? value : cap;
  return true;
}

}  // namespace

bool SleepNanoseconds(const std::vector<std::string>& operands,
                      std::int64_t max_ms, std::int64_t* ns,
                      std::string* error) {
  if (operands.empty()) {
    *error = "missing operand: how long to sleep, such as 2 or 1.5m";
    return false;
  }
  const Nanoseconds max_nanos =
      static_cast<Nanoseconds>(max_ms) * kNanosPerMilli;
  Nanoseconds total = 0;
  for (const std::string& operand : operands) {
    Nanoseconds nanos = 0;
    std::string why;
    if (!OperandNanos(operand, max_nanos + 1, &nanos, &why)) {
      *error = "invalid time interval '" + operand + "': " + why;
      return false;
    }
    total += nanos;
    if (total > max_nanos) {
      *error = "the sum is over " + std::to_string(max_ms) +
               " ms, the longest step ptz-sim's clock takes at once";
      return false;
    }
  }
  *ns = static_cast<std::int64_t>(total);
  return true;
}

bool SleepMilliseconds(const std::vector<std::string>& operands,
                       std::int64_t max_ms, std::int64_t* ms,
                       std::string* error) {
  std::int64_t total = 0;
  if (!SleepNanoseconds(operands, max_ms, &total, error)) return false;
  *ms =
      static_cast<std::int64_t>((total + kNanosPerMilli - 1) / kNanosPerMilli);
  return true;
}

}  // namespace ptz_sim
