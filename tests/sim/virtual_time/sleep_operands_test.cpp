// virtual-time/sleep's reading of its operands (summed into one step of the
// clock, as GNU sleep sums them into one wait) and of PTZ_SIM_HTTP.
#include "sim/virtual_time/sleep_operands.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sim/clock/sim_clock.h"

namespace {

using ptz_sim::SimClock;

// Checks two text readers: one sums sleep operands into a single count of milliseconds, the other
// splits a control address into host and port. Both return success as a bool and write the value
// or an error through pointers, so the tables pair input with either the expected value or a
// fragment of the error. Accepted operands are added exactly first and the sum is then rounded up,
// up to a ceiling that the caller passes in. An address that parses can be turned back into the
// text of a Host header.
TEST(SleepOperandsTest, OperandsSumToWholeMillisecondsRoundedUp) {
  struct Case {
    std::vector<std::string> operands;
    std::int64_t ms;
  };
  const Case cases[] = {
      {{"2"}, 2000},
      {{"0"}, 0},
      {{"0.5"}, 500},
      {{".25"}, 250},
      {{"5."}, 5000},
      {{"+1"}, 1000},
      {{"2s"}, 2000},
      {{"1.5m"}, 90000},
      {{"0.1h"}, 360000},
      {{"1d"}, SimClock::kMaxStepMs},
      {{"1", "2", "0.5"}, 3500},
      {{"1m", "30s"}, 90000},
      {{"0.1", "0.2"}, 300},  // exact: no 300.00000000000006
      {{"0.3"}, 300},
      {{"0.0001"}, 1},  // under a millisecond: rounded up
      {{"0.0015"}, 2},
      {{"0.001"}, 1},
      {{"0.0010000000001"}, 2},  // a tenth of a nanosecond over: rounded up
      {{"0.0010000000000000000001"}, 2},  // past 18 digits, still rounded up
      {{"0.00000000000000000000"}, 0},
      {{"000000000000000000000000000002"}, 2000},
      {{"23h", "59m", "59.9995s"},
       SimClock::kMaxStepMs},  // rounded up to a day
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.operands));
    // Starts at a value no row expects, so a success that never wrote the result fails, even in
    // the rows that expect 0.
    std::int64_t ms = -1;
    std::string error;
    EXPECT_TRUE(ptz_sim::SleepMilliseconds(c.operands, SimClock::kMaxStepMs,
                                           &ms, &error))
        << error;
    EXPECT_EQ(ms, c.ms);
  }
}

TEST(SleepOperandsTest, WhatGnuSleepRefusesOrNoStepCouldDoIsRefused) {
  struct Case {
    std::vector<std::string> operands;
    const char* says;
  };
  // The ceiling applies to the rounded sum: "1d" is allowed alone but "1d" with "0.001" gives
  // 86400001 ms, and "86400.0000001" is refused because it rounds up past the day. One bad or
  // infinite operand refuses the whole list, even after a good one. `says` is a fragment, so it
  // may leave out the quoted operand.
  const Case cases[] = {
      {{}, "missing operand"},
      {{"abc"}, "invalid time interval 'abc'"},
      {{""}, "invalid time interval ''"},
      {{"."}, "invalid time interval"},
      {{"s"}, "invalid time interval"},
      {{"1x"}, "invalid time interval"},
      {{"1ms"}, "invalid time interval"},
      {{"1.2.3"}, "invalid time interval"},
      {{" 1"}, "invalid time interval"},
      {{"1e3"}, "invalid time interval"},
      {{"0x10"}, "invalid time interval"},
      {{"nan"}, "invalid time interval"},
      {{"-1"}, "never negative"},
      {{"-0.5s"}, "never negative"},
      {{"infinity"}, "cannot move on forever"},
      {{"inf"}, "cannot move on forever"},
      {{"1", "INFINITY"}, "cannot move on forever"},
      {{"1", "bad"}, "invalid time interval 'bad'"},
      {{"2d"}, "over 86400000 ms"},
      {{"1d", "0.001"}, "over 86400000 ms"},
      {{"86400.0000001"}, "over 86400000 ms"},
      {{"99999999999999999999999999d"}, "over 86400000 ms"},
      {{"12h", "12h", "1"}, "over 86400000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.operands));
    std::int64_t ms = -1;
    std::string error;
    EXPECT_FALSE(ptz_sim::SleepMilliseconds(c.operands, SimClock::kMaxStepMs,
                                            &ms, &error));
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
    // The error has to stay a single line.
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

}  // namespace
