// The unit's endpoints: its state put at once, a reset, and waits for a
// still unit on either clock.
#include "sim/control/unit_api.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"
#include "sim/service/fault_entries.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

// Preconditions: PUT /api/state puts the unit where a test case starts, at
// once; what it leaves out stays as it is, a moving axis moving on.
TEST_F(ControlPlaneTest, PutStatePutsTheUnitThereAtOnce) {
  unit_.Move(ptz_sim::Axis::kPan, 2);
  unit_.Move(ptz_sim::Axis::kTilt, 0);
  now_ += 1s;
  Check(control_, {"pan set while it moves", "PUT", "/api/state",
                   R"({"pan":165.5,"focus":1000,"light":true})", 200,
                   R"({"unit":{"pan":165.5,"tilt":-30.0,"zoom":1.0,)"
                   R"("focus":1000,"light":true,"motion":{"pan":0,"tilt":0,)"});
  now_ += 1s;  // pan stands where it was put
  Json unit = Get("/api/state").at("unit");
  EXPECT_EQ(unit.at("pan"), 165.5);
  unit_.Move(ptz_sim::Axis::kZoom, 2);
  now_ += 1s;
  Check(control_, {"tilt and zoom at their limits", "PUT", "/api/state",
                   R"({"tilt":90,"zoom":1})", 200, R"("zoom":1.0,)"});
  // A move further into the limit it was put at is refused, as ever.
  EXPECT_FALSE(unit_.Move(ptz_sim::Axis::kTilt, 2));
  EXPECT_FALSE(unit_.Move(ptz_sim::Axis::kZoom, 0));

  const Row bad[] = {
      {"pan past its limit", "PUT", "/api/state", R"({"pan":170.5})", 400,
       "pan: a number from -170.0 to 170.0"},
      {"tilt under its limit", "PUT", "/api/state", R"({"tilt":-31})", 400,
       "tilt:"},
      {"zoom under 1", "PUT", "/api/state", R"({"zoom":0.5})", 400, "zoom:"},
      {"focus over 1000", "PUT", "/api/state", R"({"focus":1001})", 400,
       "focus: a whole number from 0 to 1000"},
      {"focus in fractions", "PUT", "/api/state", R"({"focus":1.5})", 400,
       "focus:"},
      {"light as a word", "PUT", "/api/state", R"({"light":"on"})", 400,
       "light: true or false"},
      {"pan as text", "PUT", "/api/state", R"({"pan":"90"})", 400, "pan:"},
      {"a good value beside a bad one", "PUT", "/api/state",
       R"({"pan":0,"zoom":21})", 400, "zoom:"},
      {"good axes beside a bad focus", "PUT", "/api/state",
       R"({"pan":90,"tilt":10,"focus":1001})", 400, "focus:"},
      {"good axes beside a bad light", "PUT", "/api/state",
       R"({"pan":90,"zoom":2,"light":1})", 400, "light:"},
      {"nothing to set", "PUT", "/api/state", "{}", 400, "nothing to set"},
      {"motion is not set", "PUT", "/api/state", R"({"motion":{"pan":1}})", 400,
       "unknown field: motion"},
  };
  const Json before = Get("/api/state").at("unit");
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/state").at("unit"), before);
}

// Reset: faults and delays back to the command line's, the unit home, still
// and dark, the history empty.
TEST_F(ControlPlaneTest, ResetStartsATestCaseAfresh) {
  Call("kpdPan");
  Call("kpdLight");
  faults_.SetEntries(
      "kpdLight", {ptz_test::Failure(grpc::StatusCode::UNAVAILABLE, "x", 2)});
  faults_.SetDelay("kpdPan", 200ms);
  faults_.ClearFailure("kpdTilt");
  unit_.Move(ptz_sim::Axis::kPan, 2);
  unit_.Light(true);
  now_ += 1s;

  Check(control_, {"reset", "POST", "/api/reset", "", 200, "\"ok\""});
  now_ += 1s;  // still: nothing moves on
  EXPECT_EQ(Get("/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  EXPECT_EQ(Get("/api/delays"), Json::object());
  EXPECT_EQ(Get("/api/calls"),
            Json::parse(R"({"calls":[],"dropped":0,"next":2})"));
  const Json unit = Get("/api/state").at("unit");
  EXPECT_EQ(unit.at("pan"), 0.0);
  EXPECT_EQ(unit.at("light"), false);
  EXPECT_EQ(unit.at("motion"), Json::parse(R"({"pan":0,"tilt":0,"zoom":0})"));
}

TEST_F(ControlPlaneTest, AWaitForAStillUnitEndsWhenItStopsOrTimesOut) {
  // Nothing moves: at once.
  HttpResponse res = Send(Request("GET", "/api/state?until=still"));
  EXPECT_FALSE(res.wait);
  EXPECT_EQ(res.status, 200);

  unit_.Move(ptz_sim::Axis::kPan, 2);
  HttpResponse waiting =
      Send(Request("GET", "/api/state?until=still&timeout_ms=5000"));
  ASSERT_TRUE(waiting.wait);
  HttpResponse answer;
  now_ += 1s;
  EXPECT_FALSE(AnswerOf(waiting, &answer));
  unit_.Move(ptz_sim::Axis::kPan, 1);
  ASSERT_TRUE(AnswerOf(waiting, &answer));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body).at("unit").at("pan"), 60.0);

  // Still moving when the time is up: 408, with the state then.
  unit_.Move(ptz_sim::Axis::kTilt, 0);
  Check(control_, {"no time to wait",
                   "GET",
                   "/api/state?until=still&timeout_ms=0",
                   "",
                   408,
                   "still moving after 0 ms",
                   {kJson[0]}});
  HttpResponse late =
      Send(Request("GET", "/api/state?until=still&timeout_ms=5"));
  ASSERT_TRUE(late.wait);
  now_ += 4ms;
  EXPECT_FALSE(AnswerOf(late, &answer));
  now_ += 1ms;
  ASSERT_TRUE(AnswerOf(late, &answer));
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(Json::parse(answer.body).at("unit").at("motion").at("tilt"), -1);
}

TEST_F(ManualClockControlTest, AWaitForAFrozenAxisIsRefusedAtOnce) {
  unit_.Move(ptz_sim::Axis::kZoom, 2);
  Check(control_, {"a wait no step will end",
                   "GET",
                   "/api/state?until=still&timeout_ms=60000",
                   "",
                   409,
                   "POST /api/clock/advance",
                   {kJson[0]}});
  Check(control_, {"past the limit", "POST", "/api/clock/advance",
                   R"({"ms":4000})", 200, R"("t":4000)"});
  Check(control_, {"still now",
                   "GET",
                   "/api/state?until=still",
                   "",
                   200,
                   R"("zoom":20.0)",
                   {kJson[0]}});
}

}  // namespace
