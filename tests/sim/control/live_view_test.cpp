// The live view: its page and its stream of events, what each viewer is
// told and how little a slow one holds.
#include "sim/control/live_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/control/control_plane_fixture.h"

namespace {

using namespace ptz_test;  // the fixture, its requests and answers

// The live view's stream, read as the server reads it: what a viewer is
// told on joining, each call after, and its end at the stop.
TEST_F(ControlPlaneTest, TheEventStreamTellsAViewerEachCall) {
  Call("kpdPan");
  HttpResponse res = Send(Request("GET", "/api/events", "", {kJson[0]}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(res.content_type, "text/event-stream");
  std::string chunk;
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind("retry: 1000\n\nevent: hello\ndata: {\"axes\":", 0), 0u)
      << chunk;
  const std::size_t recent = chunk.find("event: recent\ndata: {\"n\":1,");
  const std::size_t state = chunk.find("event: state\ndata: {\"unit\":");
  EXPECT_NE(recent, std::string::npos) << chunk;
  EXPECT_NE(state, std::string::npos) << chunk;
  EXPECT_LT(recent, state);

  Call("kpdLight");
  chunk.clear();
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind(
                "event: call\ndata: {\"n\":2,\"method\":\"kpdLight\"}\n\n", 0),
            0u)
      << chunk;

  control_.Stop();
  chunk.clear();
  EXPECT_FALSE(res.stream(&chunk)) << "the stream goes on after the stop";
}

// A viewer is sent the recent calls and each event a piece at a time, so
// that one that stops reading holds a piece, not the last calls (with long
// fault messages, megabytes); once dropped, it holds nothing of its queue.
TEST_F(ControlPlaneTest, AViewerHoldsAPieceAtATime) {
  const std::string message(300 * 1024, 'm');  // 64 KiB, as JSON may spell it
  auto big_call = [this, &message] {
    history_.Add(ptz_test::Kept(
        "kpdLight",
        nlohmann::ordered_json{{"n", ++received_}, {"message", message}}
            .dump()));
  };
  for (int i = 0; i < 50; ++i) big_call();
  HttpResponse res = Send(Request("GET", "/api/events", "", {kJson[0]}));
  ASSERT_TRUE(res.stream);
  std::string chunk;
  std::size_t recent = 0;
  for (int piece = 0;
       piece < 1000 && chunk.find("event: state") == std::string::npos;
       ++piece) {
    chunk.clear();
    ASSERT_TRUE(res.stream(&chunk));
    EXPECT_LE(chunk.size(), 66u * 1024);
    for (std::size_t at = chunk.find("event: recent"); at != std::string::npos;
         at = chunk.find("event: recent", at + 1)) {
      ++recent;
    }
  }
  EXPECT_EQ(recent, 50u);
  big_call();
  chunk.clear();
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind("event: call\ndata: {\"n\":51,", 0), 0u);
  EXPECT_LE(chunk.size(), 66u * 1024);
  // Dropped (more than its queue's bytes behind) in the middle of an event:
  // the stream ends at once.
  for (int i = 0; i < 16; ++i) big_call();
  chunk.clear();
  EXPECT_FALSE(res.stream(&chunk)) << "a dropped viewer's stream goes on";
}

// Every change made without a call reaches the viewers as it is made, so
// that the page never shows a unit, a fault list or calls that are gone; a
// refused change sends nothing.
TEST_F(ControlPlaneTest, ChangesWithoutACallAreToldToTheViewers) {
  Call("kpdPan");
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  std::string chunk;
  ASSERT_TRUE(events.stream(&chunk));
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* body;
    std::vector<std::string> told;  // in this order; none: nothing
  };
  const Case cases[] = {
      {"a fault set",
       "PUT",
       "/api/faults/light",
       R"({"code":14})",
       {R"(event: faults
data: {"faults":{"kpdLight":{"code":14,)"}},
      {"a delay set",
       "PUT",
       "/api/delays/pan",
       R"({"ms":20})",
       {R"("delays":{"kpdPan":{"ms":20}}})"}},
      {"one delay cleared",
       "DELETE",
       "/api/delays/pan",
       "",
       {R"("delays":{}})"}},
      {"the delays put whole",
       "PUT",
       "/api/delays",
       R"({"tilt":{"ms":5}})",
       {R"("delays":{"kpdTilt":{"ms":5}}})"}},
      {"all delays cleared", "DELETE", "/api/delays", "", {R"("delays":{}})"}},
      {"one fault cleared",
       "DELETE",
       "/api/faults/light",
       "",
       {R"(data: {"faults":{"kpdTilt":)"}},
      {"the faults put whole",
       "PUT",
       "/api/faults",
       R"({"zoom":[{"code":9},{"state":false}]})",
       {R"(data: {"faults":{"kpdZoom":[{"code":9,)"}},
      {"all faults cleared",
       "DELETE",
       "/api/faults",
       "",
       {R"(data: {"faults":{},)"}},
      {"the history cleared",
       "DELETE",
       "/api/calls",
       "",
       {"event: history\ndata: {\"calls\":[]}\n\n"}},
      {"a refused change", "PUT", "/api/faults/light", R"({"code":0})", {}},
      {"a precondition",
       "PUT",
       "/api/state",
       R"({"pan":-45.5})",
       {"event: state\ndata: {\"unit\":{\"pan\":-45.5,"}},
      {"a reset",
       "POST",
       "/api/reset",
       "{}",
       {"event: state\ndata: {\"unit\":{\"pan\":0.0,", "event: faults\n",
        "event: history\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ += 1s;
    EXPECT_EQ(Send(Request(c.method, c.target, c.body)).status,
              c.told.empty() ? 400 : 200);
    chunk.clear();
    ASSERT_TRUE(events.stream(&chunk));
    std::size_t at = 0;
    for (const std::string& told : c.told) {
      at = chunk.find(told, at);
      EXPECT_NE(at, std::string::npos) << told << " not in:\n" << chunk;
    }
    if (c.told.empty()) {
      EXPECT_EQ(chunk, "");
    }
  }
}

// Sixteen viewers at most: the seventeenth is told why it is refused.
TEST_F(ControlPlaneTest, ASeventeenthViewerIsToldWhy) {
  std::vector<HttpResponse> viewers;
  for (int i = 0; i < 16; ++i) {
    viewers.push_back(Send(Request("GET", "/api/events", "", {kJson[0]})));
    ASSERT_EQ(viewers.back().status, 200);
  }
  Check(control_, {"a 17th viewer",
                   "GET",
                   "/api/events",
                   "",
                   503,
                   "16 viewers are watching already",
                   {kJson[0]}});
  viewers.pop_back();  // one page closed
  EXPECT_EQ(Send(Request("GET", "/api/events", "", {kJson[0]})).status, 200);
}

// The page and its files, each with the headers that keep it to itself.
TEST_F(ControlPlaneTest, ThePageIsServedWithItsOwnPolicy) {
  const char* const paths[] = {"/", "/live.js", "/live.css", "/favicon.svg"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const HttpResponse res = Send(Request("GET", path, "", {kJson[0]}));
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.body.empty());
    EXPECT_EQ(
        res.Header("Content-Security-Policy").rfind("default-src 'self'", 0),
        0u);
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
}

}  // namespace
