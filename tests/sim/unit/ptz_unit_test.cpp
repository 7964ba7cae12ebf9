// The simulated unit's motion model under a clock the test moves by hand,
// and the state line the log gives of it. Units of other profiles:
// ptz_unit_profile_test.cpp.
#include "sim/unit/ptz_unit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "sim/log/command_log.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::Axis;
using ptz_sim::PtzUnit;

constexpr std::int32_t kNega = PtzUnit::kNega;
constexpr std::int32_t kStop = PtzUnit::kStop;
constexpr std::int32_t kPosi = PtzUnit::kPosi;

class PtzUnitTest : public testing::Test {
 protected:
  void Pass(std::chrono::milliseconds time) { now_ += time; }

  // Declared before unit_ because members are initialised in this order, and the clock callback
  // given to unit_ reads it.
  std::chrono::steady_clock::time_point now_{};
  // Capturing `this` makes the callback see the present now_ at every call; a copied time point
  // would freeze the clock.
  PtzUnit unit_{[this] { return now_; }};
};

TEST_F(PtzUnitTest, AxesMoveAtTheirRatesUntilStopped) {
  ASSERT_TRUE(unit_.Move(Axis::kPan, kPosi));
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kNega));
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kPosi));
  Pass(500ms);
  auto state = unit_.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 30.0);    // 60°/s
  EXPECT_DOUBLE_EQ(state.tilt.position, -15.0);  // 30°/s
  // Zoom runs at 4.75×/s, the whole 1 to 20 range in 4 s, so half a second adds 2.375 = 19/8.
  EXPECT_DOUBLE_EQ(state.zoom.position, 1.0 + 19.0 / 8.0);
  EXPECT_EQ(state.pan.motion, 1);

  ASSERT_TRUE(unit_.Move(Axis::kPan, kStop));
  // Tilt was left running: from -15 another second at 30°/s would give -45, so -30 shows the
  // clamp.
  Pass(1000ms);
  state = unit_.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 30.0);
  EXPECT_EQ(state.pan.motion, 0);
  EXPECT_DOUBLE_EQ(state.tilt.position, -30.0);  // reached its lower limit
  EXPECT_EQ(state.tilt.motion, 0);
}

TEST_F(PtzUnitTest, LimitsStopMotionAndRefuseMovesFurtherIn) {
  struct Case {
    Axis axis;
    std::int32_t direction;
    double limit;
  };
  const Case cases[] = {
      {Axis::kPan, kPosi, 170.0}, {Axis::kPan, kNega, -170.0},
      {Axis::kTilt, kPosi, 90.0}, {Axis::kTilt, kNega, -30.0},
      {Axis::kZoom, kPosi, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // The case before ends with its axis moving back out; without a reset that motion and position
    // would leak into this one.
    ASSERT_TRUE(unit_.Reset());
    ASSERT_TRUE(unit_.Move(c.axis, c.direction));
    // Longer than any travel from home: pan needs 170/60 ≈ 2.8 s, tilt at most 90/30 = 3 s and
    // zoom 19/4.75 = 4 s.
    Pass(60s);
    const auto state = unit_.State();
    const auto& axis = c.axis == Axis::kPan    ? state.pan
                       : c.axis == Axis::kTilt ? state.tilt
                                               : state.zoom;
    EXPECT_DOUBLE_EQ(axis.position, c.limit);
    EXPECT_EQ(axis.motion, 0);
    EXPECT_FALSE(unit_.Move(c.axis, c.direction));     // further in: refused
    EXPECT_TRUE(unit_.Move(c.axis, kStop));            // stopping is fine
    // 2 - direction swaps kNega (0) and kPosi (2).
    EXPECT_TRUE(unit_.Move(c.axis, 2 - c.direction));  // and moving back out
  }
  ASSERT_TRUE(unit_.Reset());
  EXPECT_FALSE(unit_.Move(Axis::kZoom, kNega));  // home is the wide end
}

TEST_F(PtzUnitTest, DirectionNumbersOutsideTheProtocolAreRefused) {
  // -1 and 3 sit just outside the valid 0 to 2; the two extremes would expose arithmetic done on
  // the number before its range is checked.
  for (std::int32_t direction :
       {-1, 3, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(direction);
    EXPECT_FALSE(unit_.Move(Axis::kPan, direction));
  }
  // Time has to pass, or a refused move that had started the axis anyway would still read as
  // position 0.
  Pass(1s);
  EXPECT_EQ(unit_.State().pan.position, 0.0);
  EXPECT_EQ(unit_.State().pan.motion, 0);
}

TEST_F(PtzUnitTest, ResetStopsEverythingAndReturnsHome) {
  unit_.Move(Axis::kPan, kNega);
  unit_.Move(Axis::kZoom, kPosi);
  unit_.Focus(-100);
  unit_.Light(true);
  Pass(2s);
  ASSERT_TRUE(unit_.Reset());
  // By now pan had reached -120 and zoom 10.5. The second wait shows that reset also ended the
  // motion, since a running axis would have left home again.
  Pass(2s);
  const auto state = unit_.State();
  EXPECT_EQ(state.pan.position, 0.0);
  EXPECT_EQ(state.pan.motion, 0);
  EXPECT_EQ(state.zoom.position, 1.0);
  EXPECT_EQ(state.zoom.motion, 0);
  EXPECT_EQ(state.focus, ptz_sim::kFocusHome);
  EXPECT_TRUE(state.light);  // the lamp is not part of the mechanics
}

TEST_F(PtzUnitTest, FocusStepsAndSaturates) {
  struct Case {
    std::int64_t steps;
    bool result;
    std::int64_t focus;
  };
  // The rows run in order on one unit without a reset, so each starts from the focus the last one
  // left. A step cut short by a limit still succeeds, one that starts at the limit and pushes
  // outward fails, and zero steps succeed even there. The 64-bit extremes would overflow if simply
  // added to 500.
  const Case cases[] = {
      {3, true, 503},
      {-3, true, 500},
      {std::numeric_limits<std::int64_t>::max(), true, ptz_sim::kFocusMax},
      {1, false, ptz_sim::kFocusMax},
      {0, true, ptz_sim::kFocusMax},
      {std::numeric_limits<std::int64_t>::min(), true, ptz_sim::kFocusMin},
      {-1, false, ptz_sim::kFocusMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(unit_.Focus(c.steps), c.result);
    EXPECT_EQ(unit_.State().focus, c.focus);
  }
}

// Many handler threads at once against a real clock: every command lands,
// nothing tears (run it under a sanitizer to see races).
TEST(PtzUnitConcurrency, ConcurrentCommandsKeepTheStateConsistent) {
  PtzUnit unit;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&unit, t] {
      for (int i = 0; i < 2000; ++i) {
        // For a given axis i % 3 is fixed, so thread t keeps sending it the same direction: axis
        // value 0 gets 0, 1, 2 and 0 from the four threads, which therefore contend. The result is
        // ignored because a move at a limit may be refused.
        unit.Move(static_cast<Axis>(i % 3), (i + t) % 3);
        unit.Light(i % 2 == 0);
        if (i % 500 == 0) unit.Reset();
        const auto state = unit.State();
        ASSERT_GE(state.pan.position, -170.0);
        ASSERT_LE(state.pan.position, 170.0);
        ASSERT_GE(state.zoom.position, 1.0);
        ASSERT_LE(state.zoom.position, 20.0);
      }
    });
  }
  // Joined before the final checks, so no command can follow the reset, and before `unit`, which
  // the threads hold by reference, goes away.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(unit.Reset());
  EXPECT_EQ(unit.State().pan.position, 0.0);
}

// The state line of the log, one axis moving at a time: position, and the
// signed rate in the axis's own unit while it moves.
TEST_F(PtzUnitTest, TheStateLineSaysWhereEachAxisIsAndHowItMoves) {
  struct Case {
    Axis axis;
    std::int32_t direction;
    const char* line;
  };
  const Case cases[] = {
      {Axis::kPan, kPosi,
       "pan +30.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kPan, kNega,
       "pan -30.0° moving -60°/s | tilt +0.0° | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kTilt, kPosi,
       "pan +0.0° | tilt +15.0° moving +30°/s | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kTilt, kNega,
       "pan +0.0° | tilt -15.0° moving -30°/s | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kZoom, kPosi,
       "pan +0.0° | tilt +0.0° | zoom 3.4× moving +4.75×/s | focus 500 | "
       "light off"},
      {Axis::kPan, kStop,
       "pan +0.0° | tilt +0.0° | zoom 1.0× | focus 500 | light off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(unit_.Reset());
    ASSERT_TRUE(unit_.Move(c.axis, c.direction));
    Pass(500ms);
    EXPECT_EQ(ptz_sim::Describe(unit_.State()), c.line);
  }
  // Zooming out from the top, with the light on and focus moved.
  ASSERT_TRUE(unit_.Reset());
  ASSERT_TRUE(unit_.Light(true));
  ASSERT_TRUE(unit_.Focus(-120));
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kPosi));
  // Zoom reaches 20 after 4 s and rests there, so the move out starts from exactly 20.
  Pass(5s);
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kNega));
  // 20 - 4.75 = 15.25, printed with one decimal as 15.2; focus reads 500 - 120 = 380.
  Pass(1s);
  EXPECT_EQ(ptz_sim::Describe(unit_.State()),
            "pan +0.0° | tilt +0.0° | zoom 15.2× moving -4.75×/s | focus 380 | "
            "light on");
  // A hair below zero reads as zero, not as -0.0.
  ASSERT_TRUE(unit_.Reset());
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kNega));
  // One millisecond at 30°/s is -0.03°, which one decimal would round to -0.0.
  Pass(1ms);
  // Stopped so that the text has no rate after the position and the search below can match up to
  // the next bar.
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kStop));
  ASSERT_LT(unit_.State().tilt.position, 0.0);
  const std::string line = ptz_sim::Describe(unit_.State());
  EXPECT_NE(line.find("| tilt +0.0° |"), std::string::npos) << line;
}

}  // namespace
