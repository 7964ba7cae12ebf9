/*
 * Pins three conversions with tables of input and expected result: text to a Direction, a double
 * to a 32-bit integer, and text to an on/off flag. The two text readers are not interchangeable:
 * "inf" and "0x10" count as positive for DirectionFromText and as off for OnFromText. The rows
 * share no state, so one can be added anywhere in its table.
 */
#include "option_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using KESTRAVON::PTZ::Direction;
using KESTRAVON::PTZ::DirectionFromText;
using KESTRAVON::PTZ::OnFromText;
using KESTRAVON::PTZ::SaturatingTruncate;

TEST(OptionValues, DirectionFromText) {
  struct Case {
    const char* text;
    Direction expected;
  };
  // The fraction is cut toward zero before the sign is taken: "-0.99" becomes 0 and stops, "-1" is
  // negative. Reading ends at the first character that is no part of a number, so "1,5" counts as
  // 1.
  const Case cases[] = {
      {"1", Direction::kPositive},     {"1.5", Direction::kPositive},
      {"0.9", Direction::kStop},       {"-0.5", Direction::kStop},
      {"-0.99", Direction::kStop},     {"-1", Direction::kNegative},
      {"0", Direction::kStop},         {"-0", Direction::kStop},
      {"", Direction::kStop},          {"abc", Direction::kStop},
      {"5abc", Direction::kPositive},  {"0x10", Direction::kPositive},
      {"-0x1", Direction::kNegative},  {"  \t7", Direction::kPositive},
      {"1e10", Direction::kPositive},  {"-1e10", Direction::kNegative},
      {"inf", Direction::kPositive},   {"INFINITY", Direction::kPositive},
      {"-inf", Direction::kNegative},  {"nan", Direction::kStop},
      {"-nan", Direction::kStop},      {"2147483648", Direction::kPositive},
      {"5e9", Direction::kPositive},   {"-2147483649", Direction::kNegative},
      {"1e400", Direction::kPositive}, {"-1e400", Direction::kNegative},
      {"1e-400", Direction::kStop},    {"-t", Direction::kStop},
      {"r", Direction::kStop},         {"1,5", Direction::kPositive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DirectionFromText(c.text), c.expected);
  }
}

TEST(OptionValues, SaturatingTruncateNeverWraps) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double value;
    std::int32_t expected;
  };
  // At the upper limit, 2147483646.9 is cut to 2147483646, one below kMax, while 2147483648.0 is
  // held at kMax. In C++ a plain cast of an out-of-range value or a NaN is undefined, so those
  // rows need a rule of their own.
  const Case cases[] = {
      {0.0, 0},
      {0.999, 0},
      {-0.999, 0},
      {1.0, 1},
      {-1.5, -1},
      {2147483646.9, kMax - 1},
      {2147483647.0, kMax},
      {2147483648.0, kMax},
      {5e9, kMax},
      {kInf, kMax},
      {-2147483648.0, kMin},
      {-2147483649.0, kMin},
      {-kInf, kMin},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(SaturatingTruncate(c.value), c.expected);
  }
}

TEST(OptionValues, OnFromText) {
  struct Case {
    const char* text;
    bool on;
  };
  // A whole number above zero is on. Hexadecimal is not read, so "0x10" is 0; cut to 32 bits,
  // "-4294967295" would wrongly become 1.
  const Case cases[] = {
      {"1", true},
      {"7", true},
      {"1.9", true},
      {"+1", true},
      {" 1", true},
      {"0", false},
      {"-3", false},
      {"abc", false},
      {"", false},
      {"inf", false},
      {"0x10", false},
      {"2147483648", true},  // 2^31: a 32-bit wrap would read it as off
      {"4294967296", true},  // 2^32
      {"4294967297", true},  // 2^32 + 1
      {"-4294967295", false},
      {"99999999999999999999", true},    // saturates at the 64-bit maximum
      {"-99999999999999999999", false},  // and at the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OnFromText(c.text), c.on);
  }
}

}  // namespace
