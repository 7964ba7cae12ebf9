// The service going down and coming back: when, on either clock, with the
// unit homed only when asked, and what is said of each change. The hooks
// stand in for the gRPC server, which the end-to-end tests use.
#include "sim/service/service_switch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/clock/sim_clock.h"

namespace {

using namespace std::chrono_literals;

// A switch over a manual clock whose hooks write what they do in `said`.
struct Rig {
  ptz_sim::ServiceSwitch::Hooks Hooks() {
    return {[this] { said += "stop "; },
            [this](std::string* error, const std::function<void()>& listening) {
              // Bound, then told, then taking connections; or refused at
              // the bind, or after it.
              if (!can_bind) {
                *error = "port taken";
                said += "cannot ";
                return false;
              }
              said += "bind ";
              listening();
              if (!can_accept) {
                *error = "cannot accept";
                said += "cannot-accept ";
                return false;
              }
              said += "accept ";
              return true;
            },
            [this] { said += "home "; },
            [this](const ptz_sim::ServiceSwitch::Status& now) {
              said += now.serving ? "up@" : "down@";
              said += std::to_string(clock.Millis());
              if (now.back_at.has_value()) {
                said += "->" + std::to_string(*now.back_at);
              }
              said += " ";
            },
            [this](std::int64_t at_ms) {
              said += "set@" + std::to_string(at_ms) + " ";
            }};
  }

  ptz_sim::SimClock clock{ptz_sim::ClockMode::kManual};
  bool can_bind = true;
  bool can_accept = true;
  std::string said;
  ptz_sim::ServiceSwitch service{clock, Hooks()};
  std::string error;
};

// Each row: what is done, step by step, and what the hooks were told.
// 'r' restarts for 2000 ms, 'h' restarts for 2000 ms homed, '0' restarts
// for no time, 'd' puts it down, 'u' up, digits after '+' move the clock,
// after '@' set a restart of 1000 ms for that time.
TEST(ServiceSwitch, ItComesBackWhenTheClockSaysAndNotBefore) {
  struct Case {
    const char* what;
    std::vector<std::string> steps;
    const char* said;
    bool serving;  // at the end
  };
  const Case cases[] = {
      {"back on the dot",
       {"r", "+1999", "+1"},
       "stop down@0->2000 bind up@2000 accept ",
       true},
      {"one step past it",
       {"r", "+5000"},
       "stop down@0->2000 bind up@5000 accept ",
       true},
      {"homed as it comes back",
       {"h", "+2000"},
       "stop down@0->2000 home bind up@2000 accept ",
       true},
      {"a restart of no time", {"0"}, "stop down@0->0 bind up@0 accept ", true},
      {"down for good: the clock brings nothing back",
       {"d", "+5000"},
       "stop down@0 ",
       false},
      {"put down while restarting: stays down",
       {"r", "d", "+5000"},
       "stop down@0->2000 ",
       false},
      {"up before its time",
       {"r", "+500", "u"},
       "stop down@0->2000 bind up@500 accept ",
       true},
      {"restarted again while down: the later time counts",
       {"r", "+1500", "r", "+1000", "+1000"},
       "stop down@0->2000 down@1500->3500 bind up@3500 accept ",
       true},
      {"up while up changes nothing", {"u"}, "", true},
      {"set for later: down at its time, not before",
       {"@3000", "+2999", "+1", "+1000"},
       "set@3000 stop down@3000->4000 bind up@4000 accept ",
       true},
      {"set for now: at once",
       {"@0", "+1000"},
       "stop down@0->1000 bind up@1000 accept ",
       true},
      {"two set, taken in their time's order",
       {"@3000", "@1000", "+1000", "+2000", "+2000"},
       "set@3000 set@1000 stop down@1000->2000 bind up@3000 accept "
       "stop down@3000->4000 bind up@5000 accept ",
       true},
      {"stepped past its whole outage: down and back at once",
       {"@1000", "+5000"},
       "set@1000 stop down@5000->2000 bind up@5000 accept ",
       true},
      {"due while down for good: back when it says",
       {"@1000", "d", "+1000", "+1000"},
       "set@1000 stop down@0 down@1000->2000 bind up@2000 accept ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    for (const std::string& step : c.steps) {
      std::string why;
      if (step[0] == '+') {
        ASSERT_TRUE(rig.clock.Advance(std::stoll(step.substr(1))));
        rig.service.ClockMoved();
      } else if (step[0] == '@') {
        ASSERT_TRUE(
            rig.service.RestartAt({std::stoll(step.substr(1)), 1000}, &why));
      } else if (step == "r" || step == "h" || step == "0") {
        ASSERT_TRUE(
            rig.service.Restart(step == "0" ? 0 : 2000, step == "h", &why));
      } else {
        ASSERT_TRUE(rig.service.SetServing(step == "u", &why));
      }
    }
    EXPECT_EQ(rig.said, c.said);
    EXPECT_EQ(rig.service.status().serving, c.serving);
    EXPECT_EQ(rig.service.status().back_at, std::nullopt);
  }
}

// While down, how it stands says when it comes back.
TEST(ServiceSwitch, ItsStatusSaysWhenItComesBack) {
  Rig rig;
  ASSERT_TRUE(rig.clock.Advance(700));
  ASSERT_TRUE(rig.service.Restart(300, false, &rig.error));
  EXPECT_FALSE(rig.service.status().serving);
  EXPECT_EQ(rig.service.status().back_at, 1000);
  ASSERT_TRUE(rig.clock.Advance(300));
  rig.service.ClockMoved();
  EXPECT_TRUE(rig.service.status().serving);
  EXPECT_EQ(rig.service.status().back_at, std::nullopt);
}

// A port taken meanwhile: it stays down and says so; nothing tries again
// until asked. A stopped switch brings nothing back.
TEST(ServiceSwitch, WhatCannotComeBackStaysDown) {
  Rig rig;
  rig.can_bind = false;
  ASSERT_TRUE(rig.service.Restart(100, false, &rig.error));
  ASSERT_TRUE(rig.clock.Advance(100));
  rig.service.ClockMoved();
  EXPECT_EQ(rig.said, "stop down@0->100 cannot down@100 ");
  EXPECT_FALSE(rig.service.status().serving);
  EXPECT_FALSE(rig.service.SetServing(true, &rig.error));
  EXPECT_EQ(rig.error, "port taken");

  rig.can_bind = true;
  ASSERT_TRUE(rig.service.Restart(100, false, &rig.error));
  rig.service.Stop();
  ASSERT_TRUE(rig.clock.Advance(100));
  rig.service.ClockMoved();
  EXPECT_FALSE(rig.service.status().serving);
  EXPECT_FALSE(rig.service.SetServing(true, &rig.error));
  EXPECT_EQ(rig.error, "ptz-sim is stopping");

  // Bound, and so told up, then unable to take connections: told down
  // again, whether the clock or a request brought it back.
  Rig late;
  late.can_accept = false;
  ASSERT_TRUE(late.service.Restart(100, false, &late.error));
  ASSERT_TRUE(late.clock.Advance(100));
  late.service.ClockMoved();
  EXPECT_FALSE(late.service.SetServing(true, &late.error));
  EXPECT_EQ(late.said,
            "stop down@0->100 bind up@100 cannot-accept down@100 "
            "bind up@100 cannot-accept down@100 ");
  EXPECT_FALSE(late.service.status().serving);
}

// A restart asked for on a call's thread is taken by the switch's own, at
// the time asked, and `done` follows it; one still waiting when the switch
// stops is not taken, and is done all the same. Restarts set for later are
// bounded, and said in the status.
TEST(ServiceSwitch, ARestartFromACallIsTakenOnItsOwnThread) {
  Rig rig;
  ASSERT_TRUE(rig.clock.Advance(400));
  std::atomic<bool> done{false};
  rig.service.RestartSoon({400, 600, true}, [&done] { done = true; });
  for (int i = 0; i < 500 && !done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(done);
  EXPECT_EQ(rig.said, "stop down@400->1000 ");
  ASSERT_TRUE(rig.clock.Advance(600));
  rig.service.ClockMoved();
  EXPECT_EQ(rig.said, "stop down@400->1000 home bind up@1000 accept ");

  for (std::size_t i = 0; i < ptz_sim::ServiceSwitch::kMaxRestarts; ++i) {
    ASSERT_TRUE(rig.service.RestartAt(
        {static_cast<std::int64_t>(5000 + i), 10, false}, &rig.error));
  }
  EXPECT_FALSE(rig.service.RestartAt({9000, 10, false}, &rig.error));
  EXPECT_EQ(rig.error, "at most 64 restarts may wait at once");
  const ptz_sim::ServiceSwitch::Status now = rig.service.status();
  ASSERT_EQ(now.restarts.size(), ptz_sim::ServiceSwitch::kMaxRestarts);
  EXPECT_EQ(now.restarts.front().at_ms, 5000);
  EXPECT_EQ(now.restarts.back().at_ms, 5063);

  rig.service.Stop();
  EXPECT_TRUE(rig.service.status().restarts.empty());
  bool late_done = false;
  rig.service.RestartSoon({1000, 10, false},
                          [&late_done] { late_done = true; });
  EXPECT_TRUE(late_done);
  EXPECT_TRUE(rig.service.status().serving);
}

// On a real clock the switch's own timer brings it back, bounded.
TEST(ServiceSwitchRealClock, ItsTimerBringsItBack) {
  ptz_sim::SimClock clock(ptz_sim::ClockMode::kReal);
  std::atomic<int> served{0};
  ptz_sim::ServiceSwitch service(
      clock, {[] {},
              [&served](std::string*, const std::function<void()>& listening) {
                ++served;
                listening();
                return true;
              },
              [] {},
              [](const ptz_sim::ServiceSwitch::Status&) {},
              {}});
  std::string error;
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Restart(50, false, &error));
  for (int i = 0; i < 500 && !service.status().serving; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(service.status().serving);
  EXPECT_EQ(served, 1);
  EXPECT_GE(std::chrono::steady_clock::now() - asked, 50ms);
}

}  // namespace
