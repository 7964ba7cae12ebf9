// The calls kept, and the waits for the next of them: how they end, how
// many may wait, and which calls wake them.
#include "sim/control/history_api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

TEST_F(ControlPlaneTest, AWaitForCallsEndsWithTheNextCallOrItsTime) {
  Call("kpdPan");
  // A call past the cursor already: answered at once, no wait.
  HttpResponse res = Send(Request("GET", "/api/calls?since=0&wait_ms=5000"));
  EXPECT_FALSE(res.wait);
  EXPECT_NE(BodyOf(res).find(R"("n":1)"), std::string::npos);

  HttpResponse waiting =
      Send(Request("GET", "/api/calls?since=1&wait_ms=5000"));
  HttpResponse lamp =
      Send(Request("GET", "/api/calls?since=1&method=light&wait_ms=5000"));
  ASSERT_TRUE(waiting.wait);
  ASSERT_TRUE(lamp.wait);
  HttpResponse answer;
  EXPECT_FALSE(AnswerOf(waiting, &answer));
  Call("kpdPan");
  ASSERT_TRUE(AnswerOf(waiting, &answer));
  EXPECT_EQ(Json::parse(BodyOf(answer)),
            Json::parse(R"({"calls":[{"n":2,"method":"kpdPan"}],)"
                        R"("dropped":0,"next":2})"));
  // Only a call of its method ends a wait for one.
  EXPECT_FALSE(AnswerOf(lamp, &answer));
  Call("kpdLight");
  ASSERT_TRUE(AnswerOf(lamp, &answer));
  EXPECT_NE(BodyOf(answer).find(R"({"n":3,"method":"kpdLight"})"),
            std::string::npos);

  // No call in time: no calls, and the cursor where it was.
  HttpResponse late = Send(Request("GET", "/api/calls?since=3&wait_ms=5"));
  ASSERT_TRUE(late.wait);
  now_ += 4ms;
  EXPECT_FALSE(AnswerOf(late, &answer));
  now_ += 1ms;
  ASSERT_TRUE(AnswerOf(late, &answer));
  EXPECT_EQ(Json::parse(BodyOf(answer)),
            Json::parse(R"({"calls":[],"dropped":0,"next":3})"));
}

// Waits hold places of their own: a seventeenth is refused, and nobody
// else is held up by sixteen.
TEST_F(ControlPlaneTest, ASeventeenthWaitIsRefusedAndOthersAreServed) {
  unit_.Move(ptz_sim::Axis::kPan, 2);
  std::vector<HttpResponse> waits;
  for (int i = 0; i < 16; ++i) {
    waits.push_back(Send(Request(
        "GET", i % 2 == 0 ? "/api/calls?since=0&wait_ms=60000"
                          : "/api/state?until=still&timeout_ms=60000")));
    ASSERT_TRUE(waits.back().wait) << i;
  }
  Check(control_, {"a 17th wait for a call",
                   "GET",
                   "/api/calls?since=0&wait_ms=100",
                   "",
                   503,
                   "16 requests are waiting already",
                   {kJson[0]}});
  Check(control_, {"a 17th wait for the unit",
                   "GET",
                   "/api/state?until=still",
                   "",
                   503,
                   "16 requests are waiting already",
                   {kJson[0]}});
  Check(control_, {"the state, not waiting",
                   "GET",
                   "/api/state",
                   "",
                   200,
                   R"("unit")",
                   {kJson[0]}});
  Check(control_, {"a reset", "POST", "/api/reset", "{}", 200, "\"ok\""});
  // One answered and let go: its place is free again.
  waits.pop_back();
  EXPECT_TRUE(Send(Request("GET", "/api/calls?since=0&wait_ms=100")).wait);
}

// A call wakes the waits only when one of them may take it: a wait for the
// lamp's calls is not woken by pans; a wait for any call, or for a still
// unit, by every call; and none once their waits have ended.
TEST_F(ControlPlaneTest, ACallWakesOnlyTheWaitsThatMayTakeIt) {
  const struct {
    const char* what;
    const char* target;
    std::vector<const char*> woken_by;
  } cases[] = {
      {"the lamp's calls",
       "/api/calls?method=light&since=0&wait_ms=5000",
       {"kpdLight"}},
      {"any call",
       "/api/calls?since=0&wait_ms=5000",
       {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus", "kpdLight", "kpdReset"}},
      {"a still unit",
       "/api/state?until=still&timeout_ms=5000",
       {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus", "kpdLight", "kpdReset"}},
  };
  unit_.Move(ptz_sim::Axis::kPan, 2);  // so that the state waits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      const HttpResponse res = Send(Request("GET", c.target, "", {kJson[0]}));
      ASSERT_TRUE(res.wait);
      for (const char* method : {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus",
                                 "kpdLight", "kpdReset"}) {
        const bool woken = std::find(c.woken_by.begin(), c.woken_by.end(),
                                     std::string(method)) != c.woken_by.end();
        EXPECT_EQ(control_.WaitsFor(method), woken) << method;
      }
    }
    EXPECT_FALSE(control_.WaitsFor("kpdLight")) << "a wait ended still wakes";
  }
}

}  // namespace
