// ptz-sim's clock, and the unit moved by a manual one: a script's sleeps
// become steps of the clock, and the unit ends exactly where the steps put
// it, however long the test really took.
#include "sim/clock/sim_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "sim/log/command_log.h"
#include "sim/unit/ptz_unit.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::Axis;
using ptz_sim::ClockMode;
using ptz_sim::SimClock;

constexpr std::int32_t kNega = 0;
constexpr std::int32_t kStop = 1;
constexpr std::int32_t kPosi = 2;

TEST(SimClockTest, AManualClockStandsStillUntilMovedOn) {
  auto real = std::chrono::steady_clock::time_point{} + 5s;
  SimClock clock(ClockMode::kManual, [&real] { return real; });
  const auto start = clock.Now();
  real += 10s;  // the wall clock runs on; the manual one does not
  EXPECT_EQ(clock.Millis(), 0);
  EXPECT_EQ(clock.Now(), start);

  std::int64_t t = 0;
  ASSERT_TRUE(clock.Advance(2000, &t));
  EXPECT_EQ(t, 2000);
  ASSERT_TRUE(clock.Advance(1));
  EXPECT_EQ(clock.Millis(), 2001);
  EXPECT_EQ(clock.Now() - start, 2001ms);

  // A step out of range changes nothing.
  for (const std::int64_t ms : {std::int64_t{0}, std::int64_t{-1},
                                SimClock::kMaxStepMs + 1, INT64_MAX}) {
    SCOPED_TRACE(ms);
    EXPECT_FALSE(clock.Advance(ms, &t));
    EXPECT_EQ(clock.Millis(), 2001);
  }
  EXPECT_TRUE(clock.Advance(SimClock::kMaxStepMs));
  EXPECT_EQ(clock.Millis(), 2001 + SimClock::kMaxStepMs);
}

// A hundred years of steps, and the unit still moves exactly on the last
// of them; a step past the clock's range is refused, changing nothing.
TEST(SimClockTest, AManualClockGoesToItsEndAndNoFurther) {
  SimClock clock(ClockMode::kManual);
  ptz_sim::PtzUnit unit([&clock] { return clock.Now(); });
  const std::int64_t days = SimClock::kMaxMillis / SimClock::kMaxStepMs;
  for (std::int64_t day = 1; day < days; ++day) {
    ASSERT_TRUE(clock.Advance(SimClock::kMaxStepMs));
  }
  ASSERT_TRUE(clock.Advance(SimClock::kMaxStepMs - 2000));
  ASSERT_TRUE(unit.Move(Axis::kPan, kPosi));
  std::int64_t t = 0;
  ASSERT_TRUE(clock.Advance(2000, &t));
  EXPECT_EQ(t, SimClock::kMaxMillis);
  EXPECT_EQ(unit.State().pan.position, 120.0);
  EXPECT_FALSE(clock.Advance(1, &t));
  EXPECT_EQ(clock.Millis(), SimClock::kMaxMillis);
  EXPECT_EQ(unit.State().pan.position, 120.0);
}

TEST(SimClockTest, ARealClockRunsByItselfAndCannotBeMovedOn) {
  auto real = std::chrono::steady_clock::time_point{} + 5s;
  SimClock clock(ClockMode::kReal, [&real] { return real; });
  real += 1500ms;
  EXPECT_EQ(clock.Millis(), 1500);
  EXPECT_EQ(clock.Now(), real);
  EXPECT_FALSE(clock.Advance(1000));
  EXPECT_EQ(clock.Millis(), 1500);
}

// A script against a manual clock: its calls, and the steps its sleeps
// come to.
struct Step {
  enum Kind { kMove, kAdvance } kind;
  Axis axis = Axis::kPan;
  std::int32_t direction = kStop;
  std::int64_t ms = 0;
  bool carried_out = true;  // a move's reply state
};
Step Move(Axis axis, std::int32_t direction, bool carried_out = true) {
  return {Step::kMove, axis, direction, 0, carried_out};
}
Step Advance(std::int64_t ms) {
  return {Step::kAdvance, Axis::kPan, kStop, ms};
}

TEST(ManualClockUnitTest, PositionsAreExactlyWhereTheStepsPutThem) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    double pan, tilt, zoom;
    int pan_motion;
  };
  const Case cases[] = {
      {"pan two seconds",
       {Move(Axis::kPan, kPosi), Advance(2000), Move(Axis::kPan, kStop)},
       120.0,
       0.0,
       1.0,
       0},
      {"the same two seconds in steps of a millisecond and the rest",
       {Move(Axis::kPan, kPosi), Advance(1), Advance(1), Advance(1998),
        Move(Axis::kPan, kStop)},
       120.0,
       0.0,
       1.0,
       0},
      {"a frozen axis still moves, by nothing",
       {Move(Axis::kPan, kPosi)},
       0.0,
       0.0,
       1.0,
       1},
      {"a step across the limit stops there",
       {Move(Axis::kPan, kPosi), Advance(5000)},
       170.0,
       0.0,
       1.0,
       0},
      {"at the limit, a move further in is refused",
       {Move(Axis::kPan, kNega), Advance(3000), Move(Axis::kPan, kNega, false)},
       -170.0,
       0.0,
       1.0,
       0},
      {"a day's step",
       {Move(Axis::kPan, kPosi), Advance(SimClock::kMaxStepMs)},
       170.0,
       0.0,
       1.0,
       0},
      {"back and forth",
       {Move(Axis::kPan, kPosi), Advance(1500), Move(Axis::kPan, kNega),
        Advance(500), Move(Axis::kPan, kStop), Advance(10000)},
       60.0,
       0.0,
       1.0,
       0},
      {"three axes in one step, one of them past its limit",
       {Move(Axis::kPan, kNega), Move(Axis::kTilt, kPosi),
        Move(Axis::kZoom, kPosi), Advance(3500)},
       -170.0,
       90.0,
       1.0 + 19.0 / 4.0 * 3.5,
       0},
      {"a move started between steps",
       {Advance(700), Move(Axis::kTilt, kNega), Advance(400)},
       0.0,
       -12.0,
       1.0,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto real = std::chrono::steady_clock::time_point{};
    SimClock clock(ClockMode::kManual, [&real] { return real; });
    ptz_sim::PtzUnit unit([&clock] { return clock.Now(); });
    for (const Step& step : c.steps) {
      real += 137ms;  // however long the script really takes
      if (step.kind == Step::kAdvance) {
        ASSERT_TRUE(clock.Advance(step.ms));
      } else {
        EXPECT_EQ(unit.Move(step.axis, step.direction), step.carried_out);
      }
    }
    const ptz_sim::UnitState state = unit.State();
    EXPECT_NEAR(state.pan.position, c.pan, 0.001);
    EXPECT_NEAR(state.tilt.position, c.tilt, 0.001);
    EXPECT_NEAR(state.zoom.position, c.zoom, 0.001);
    EXPECT_EQ(state.pan.motion, c.pan_motion);
  }
}

// The JSON the journal, the history and the control plane give: positions
// rounded to the nearest thousandth, not cut, so a test compares them with
// == (a few milliseconds of motion are where a cut shows).
TEST(ManualClockUnitTest, TheJournalRoundsToTheNearestThousandth) {
  struct Case {
    const char* what;
    Axis axis;
    std::int32_t direction;
    std::int64_t ms;
    const char* field;
    double expected;
  };
  const Case cases[] = {
      {"9 ms of pan", Axis::kPan, kPosi, 9, "pan", 0.54},
      {"9 ms of pan the other way", Axis::kPan, kNega, 9, "pan", -0.54},
      {"11 ms of tilt", Axis::kTilt, kPosi, 11, "tilt", 0.33},
      {"1 ms of zoom", Axis::kZoom, kPosi, 1, "zoom", 1.005},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimClock clock(ClockMode::kManual);
    ptz_sim::PtzUnit unit([&clock] { return clock.Now(); });
    ASSERT_TRUE(unit.Move(c.axis, c.direction));
    ASSERT_TRUE(clock.Advance(c.ms));
    EXPECT_EQ(ptz_sim::UnitJson(unit.State())[c.field].get<double>(),
              c.expected);
  }
}

}  // namespace
