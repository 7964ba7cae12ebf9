// Units of other profiles under a clock the test moves by hand: each moves
// by its own numbers (ranges, homes, rates, ramps, travels), answers as its
// unit would, and says how long a reset takes to get home.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sim/unit/ptz_unit.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::Axis;
using ptz_sim::PtzUnit;

constexpr std::int32_t kNega = PtzUnit::kNega;
constexpr std::int32_t kStop = PtzUnit::kStop;
constexpr std::int32_t kPosi = PtzUnit::kPosi;

// A unit of other numbers in every field moves by them: its ranges, homes
// and rates, its focus's range and home, and the state line's speeds.
TEST(PtzUnitProfile, AnotherUnitMovesByItsOwnNumbers) {
  // Each number here is one the checks below can tell from the other test's figures, and the axis
  // fields run lowest, highest, home, speed. The zoom's 29/3 per second crosses its range of 29 in
  // 3 s.
  ptz_sim::UnitProfile other;
  other.name = "other";
  other.pan = {-90.0, 90.0, 10.0, 45.0};
  other.tilt = {-90.0, 90.0, -5.0, 20.0};
  other.zoom = {1.0, 30.0, 2.0, 29.0 / 3.0};
  other.focus_min = 100;
  other.focus_max = 900;
  other.focus_home = 200;
  // The unit reads this variable through the lambda, by reference, so adding to it is all that
  // passes time. It is declared before the unit because the unit may call the lambda for as long
  // as it lives.
  std::chrono::steady_clock::time_point now{};
  PtzUnit unit([&now] { return now; }, other);
  EXPECT_EQ(unit.profile().name, "other");
  auto state = unit.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 10.0);
  EXPECT_DOUBLE_EQ(state.tilt.position, -5.0);
  EXPECT_DOUBLE_EQ(state.zoom.position, 2.0);
  EXPECT_EQ(state.focus, 200);

  ASSERT_TRUE(unit.Move(Axis::kPan, kPosi));
  ASSERT_TRUE(unit.Move(Axis::kTilt, kNega));
  ASSERT_TRUE(unit.Move(Axis::kZoom, kPosi));
  now += 1500ms;
  state = unit.State();
  // Home plus speed times 1.5 s: 10 + 45 × 1.5 = 77.5. The tilt goes the other way, -5 - 20 × 1.5
  // = -35.
  EXPECT_DOUBLE_EQ(state.pan.position, 77.5);    // 45°/s
  EXPECT_DOUBLE_EQ(state.tilt.position, -35.0);  // 20°/s
  EXPECT_DOUBLE_EQ(state.zoom.position, 2.0 + 29.0 / 2.0);
  EXPECT_EQ(ptz_sim::Describe(state),
            "pan +77.5° moving +45°/s | tilt -35.0° moving -20°/s | zoom "
            "16.5× moving +9.66667×/s | focus 200 | light off");
  // Unchecked, the pan would be at 77.5 + 45 = 122.5 by now, so this look shows it clamped to 90
  // and no longer moving.
  now += 1s;
  state = unit.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 90.0);  // its own limit
  EXPECT_EQ(state.pan.motion, 0);
  EXPECT_FALSE(unit.Move(Axis::kPan, kPosi));

  // Focus moves by an amount, not to a place: 200 + 5000 is cut to 900 and still answers true
  // because something moved. A further step of 1 from that end moves nothing and answers false.
  EXPECT_TRUE(unit.Focus(5000));
  EXPECT_EQ(unit.State().focus, 900);
  EXPECT_FALSE(unit.Focus(1));
  EXPECT_TRUE(unit.Focus(-5000));
  EXPECT_EQ(unit.State().focus, 100);

  // The clock doesn't move between the reset and the look, so the homes must be reached at once,
  // even by the zoom, which was still on its way up.
  ASSERT_TRUE(unit.Reset());
  state = unit.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 10.0);
  EXPECT_DOUBLE_EQ(state.zoom.position, 2.0);
  EXPECT_EQ(state.focus, 200);
}

// Profiles × moves: each profile's ramps, travels, reset and limits give
// the poses and answers its unit would, at the times it would.
TEST(PtzUnitProfile, EachProfileMovesAsItsUnitWould) {
  using ptz_sim::UnitPreset;
  using ptz_sim::UnitProfile;
  // A command at `at_ms`: a move ('p', 't', 'z' with a direction), a reset
  // ('r'), a light ('l' on), or the pan put at `arg` ('u'); `state` is
  // what it answers.
  struct Command {
    // Milliseconds from the start of the case. Commands must be listed in time order, since the
    // loop below walks them once.
    int at_ms;
    char what;
    int arg;
    bool state;
  };
  struct Look {
    int at_ms;
    double pan;
    double tilt;
    double zoom;
    // The way the pan is really going, as a sign, not the last command: on a ramp it stays 1 after
    // a stop or a turn until the speed has run out.
    int pan_motion;
  };
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas that fill it can't capture anything.
    void (*shape)(UnitProfile*);
    std::vector<Command> commands;
    std::vector<Look> looks;
  };
  const auto as_is = [](UnitProfile*) {};
  // The pan gains 60°/s in 0.5 s, which is 120°/s². After 0.25 s it has gone 120 × 0.25² / 2 =
  // 3.75°. Stopped after 0.2 s it has gone 2.4° at 24°/s, and slowing down adds 2.4° more, hence
  // 4.8 rather than 12.
  const auto ramped = [](UnitProfile* p) {
    p->pan.ramp_ms = 500;
    p->tilt.ramp_ms = 1000;
  };
  // Position shows whole steps only. At 4.75× per second a step takes about 210.5 ms, so 210 ms
  // still shows 1 and 211 ms shows 2; after 500 ms, 2.375 steps count as 2, giving 3.
  const auto stepped = [](UnitProfile* p) { p->zoom.step = 1.0; };
  // Each axis goes home at its own speed: from 90° the pan needs 1.5 s at 60°/s, while the zoom
  // covers 4.75 in 1 s and waits there.
  const auto travels = [](UnitProfile* p) {
    p->reset_travels = true;
    p->reset_answers_when_home = true;
  };
  const Case cases[] = {
      {"a pan of 1.5 s",
       as_is,
       {{0, 'p', kPosi, true}, {1500, 'p', kStop, true}},
       {{1500, 90, 0, 1, 0}, {2000, 90, 0, 1, 0}}},
      {"a pan of 1.5 s with a ramp: late, then as far",
       ramped,
       {{0, 'p', kPosi, true}, {1500, 'p', kStop, true}},
       {{250, 3.75, 0, 1, 1},
        {1500, 75, 0, 1, 1},
        {1750, 86.25, 0, 1, 1},
        {2000, 90, 0, 1, 0}}},
      {"a short pan with a ramp covers less than speed × time",
       ramped,
       {{0, 'p', kPosi, true}, {200, 'p', kStop, true}},
       {{400, 4.8, 0, 1, 0}, {1000, 4.8, 0, 1, 0}}},
      {"a pan turned round on a ramp slows, stops, then comes back",
       ramped,
       {{0, 'p', kPosi, true}, {1000, 'p', kNega, true}},
       {{1000, 45, 0, 1, 1}, {1500, 60, 0, 1, -1}, {2000, 45, 0, 1, -1}}},
      {"a ramped tilt meets its limit at speed and stops dead",
       ramped,
       {{0, 't', kPosi, true}},
       {{1000, 0, 15, 1, 0}, {3500, 0, 90, 1, 0}, {4000, 0, 90, 1, 0}}},
      {"a zoom across its range, linear",
       as_is,
       {{0, 'z', kPosi, true}},
       {{2000, 0, 0, 10.5, 0}, {4000, 0, 0, 20, 0}}},
      {"a zoom across its range in steps of 1×, 1/4.75 s each",
       stepped,
       {{0, 'z', kPosi, true}},
       {{210, 0, 0, 1, 0},
        {211, 0, 0, 2, 0},
        {1000, 0, 0, 5, 0},
        {4001, 0, 0, 20, 0}}},
      {"a stepped zoom stopped mid-step keeps the steps it made",
       stepped,
       {{0, 'z', kPosi, true}, {500, 'z', kStop, true}},
       {{500, 0, 0, 3, 0}, {2000, 0, 0, 3, 0}}},
      {"a reset at once",
       as_is,
       {{0, 'u', 90, true}, {0, 'r', 0, true}},
       {{0, 0, 0, 1, 0}}},
      {"a reset that travels home at the axes' speeds",
       travels,
       {{0, 'u', 90, true}, {0, 'z', kPosi, true}, {1000, 'r', 0, true}},
       {{1000, 90, 0, 5.75, -1},
        {2000, 30, 0, 1, -1},
        {2500, 0, 0, 1, 0},
        {3000, 0, 0, 1, 0}}},
      {"a move takes an axis over from its travel home",
       travels,
       {{0, 'u', 90, true}, {0, 'r', 0, true}, {500, 'p', kPosi, true}},
       {{500, 60, 0, 1, 1}, {1000, 90, 0, 1, 1}}},
      {"a command into a limit, refused",
       as_is,
       {{0, 'u', 170, true}, {0, 'p', kPosi, false}},
       {{1000, 170, 0, 1, 0}}},
      {"a command into a limit, answered true, moves nothing",
       [](UnitProfile* p) { p->into_limit_answers_true = true; },
       {{0, 'u', 170, true}, {0, 'p', kPosi, true}, {0, 'p', kNega, true}},
       {{1000, 110, 0, 1, -1}}},
      {"a unit without a lamp",
       [](UnitProfile* p) { p->lamp = false; },
       {{0, 'l', 1, false}},
       {{0, 0, 0, 1, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh profile and unit for each row, so no pose or setting carries over.
    UnitProfile profile;
    c.shape(&profile);
    std::chrono::steady_clock::time_point now{};
    const auto start = now;
    PtzUnit unit([&now] { return now; }, profile);
    // Kept across the looks, so each command is given once.
    std::size_t next = 0;
    for (const Look& look : c.looks) {
      // Commands due at the very time of a look run before it, so the look sees their effect. One
      // timed after the last look would not run.
      for (; next < c.commands.size() && c.commands[next].at_ms <= look.at_ms;
           ++next) {
        const Command& command = c.commands[next];
        SCOPED_TRACE(testing::Message() << "command " << next);
        now = start + std::chrono::milliseconds(command.at_ms);
        // Stays true for a put, which has no answer to compare; its rows therefore expect true.
        bool state = true;
        switch (command.what) {
          case 'p':
            state = unit.Move(Axis::kPan, command.arg);
            break;
          case 't':
            state = unit.Move(Axis::kTilt, command.arg);
            break;
          case 'z':
            state = unit.Move(Axis::kZoom, command.arg);
            break;
          case 'r':
            state = unit.Reset();
            break;
          case 'l':
            state = unit.Light(command.arg != 0);
            break;
          // Takes 'u', and also any letter not listed above.
          default:
            UnitPreset put;
            put.pan = command.arg;
            unit.Put(put);
        }
        EXPECT_EQ(state, command.state);
      }
      SCOPED_TRACE(testing::Message() << "at " << look.at_ms << " ms");
      // Counted from the start rather than from the last command, so looks must be in time order
      // too, or the clock would run backwards.
      now = start + std::chrono::milliseconds(look.at_ms);
      const ptz_sim::UnitState state = unit.State();
      EXPECT_NEAR(state.pan.position, look.pan, 1e-9);
      EXPECT_NEAR(state.tilt.position, look.tilt, 1e-9);
      EXPECT_NEAR(state.zoom.position, look.zoom, 1e-9);
      EXPECT_EQ(state.pan.motion, look.pan_motion);
      // Holds for every row, as the only light command goes to the unit without a lamp.
      EXPECT_FALSE(state.light);
    }
  }
}

// A reset answered once home says how long until then: the axis farthest
// from home at its own speed.
TEST(PtzUnitProfile, UntilHomeIsTheLongestTravel) {
  ptz_sim::UnitProfile profile;
  profile.reset_travels = true;
  std::chrono::steady_clock::time_point now{};
  PtzUnit unit([&now] { return now; }, profile);
  // Already at home, so there is nothing to wait for.
  EXPECT_EQ(unit.UntilHome(), 0ns);
  ptz_sim::UnitPreset put;
  put.pan = -120;  // 2 s home at 60°/s
  put.tilt = 90;   // 3 s at 30°/s
  unit.Put(put);
  ASSERT_TRUE(unit.Reset());
  // The axes travel together, so the longer time counts, not the sum of 5 s.
  EXPECT_EQ(unit.UntilHome(), 3s);
  now += 1s;
  // Worked out afresh from the clock: the pan has 60° left, 1 s, and the tilt 60° left, 2 s.
  EXPECT_EQ(unit.UntilHome(), 2s);
  now += 2s;
  EXPECT_EQ(unit.UntilHome(), 0ns);
  EXPECT_FALSE(unit.State().Moving());
}

}  // namespace
