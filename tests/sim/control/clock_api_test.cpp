// A manual clock moved on over the control plane: the unit and the viewers
// with it.
#include "sim/control/clock_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

TEST_F(ManualClockControlTest, AnAdvanceMovesTheClockTheUnitAndTheViewersOn) {
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  std::string chunk;
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_NE(chunk.find(R"("clock":"manual")"), std::string::npos) << chunk;

  unit_.Move(ptz_sim::Axis::kPan, 2);
  now_ += 1h;  // the wall clock is no part of it
  EXPECT_EQ(Get("/api/clock"), Json::parse(R"({"clock":"manual","t":0})"));
  EXPECT_EQ(Get("/api/state").at("unit").at("pan"), 0.0);
  // An hour without a word: the stream says it is still there.
  chunk.clear();
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk, ": still here\n\n");
  // A frozen unit is not sent again and again while it "moves" (as a
  // moving one is, ten times a second).
  now_ += 150ms;
  chunk.clear();
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk, "");

  Check(control_, {"two seconds on", "POST", "/api/clock/advance",
                   R"({"ms":2000})", 200, R"({"clock":"manual","t":2000})"});
  unit_.Move(ptz_sim::Axis::kPan, 1);
  const Json state = Get("/api/state");
  EXPECT_EQ(state.at("unit").at("pan"), 120.0);
  EXPECT_EQ(state.at("clock"), "manual");
  EXPECT_EQ(state.at("t"), 2000);
  // The viewers are told at once.
  chunk.clear();
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk.rfind("event: state\ndata: {\"unit\":{\"pan\":120.0,", 0), 0u)
      << chunk;

  Check(control_, {"a step too far", "POST", "/api/clock/advance",
                   R"({"ms":86400001})", 400, "ms:"});
  EXPECT_EQ(Get("/api/clock").at("t"), 2000);
}

}  // namespace
