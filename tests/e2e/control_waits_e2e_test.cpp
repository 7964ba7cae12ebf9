// The control plane's waits end to end, over real sockets: for the next
// call and for a still unit, answered as soon as what they wait for
// happens, ended when their time is up, and never locking others out or
// holding up a stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ptz_test::Subprocess;
using SteadyClock = std::chrono::steady_clock;

constexpr int kHttpPort = 48058;

// A GET that may wait, on a thread of its own: its status (0 when the
// connection failed) and when its answer came.
struct Answer {
  int status = 0;
  std::string body;
  SteadyClock::time_point at;
};
std::future<Answer> GetLater(const std::string& path) {
  return std::async(std::launch::async, [path] {
    httplib::Client http("127.0.0.1", kHttpPort);
    http.set_read_timeout(70s);
    const httplib::Result res = http.Get(path);
    Answer answer;
    answer.at = SteadyClock::now();
    if (res) {
      answer.status = res->status;
      answer.body = res->body;
    }
    return answer;
  });
}

class ControlWaits : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(ptz_test::StartSim(sim_, {"--quiet"}), 0)
        << "ptz-sim did not start listening: " << sim_.err();
  }
  void TearDown() override {
    if (!stopped_) {
      EXPECT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();
    }
  }
  // ptzctl with `args`; when it returned.
  SteadyClock::time_point Ptzctl(const std::vector<std::string>& args) {
    const ptz_test::RunResult run = ptz_test::RunPtzctl(args);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    return SteadyClock::now();
  }

  Subprocess sim_;
  bool stopped_ = false;
};

TEST_F(ControlWaits, AWaitIsAnsweredAsSoonAsWhatItWaitsForHappens) {
  Ptzctl({"-l", "1"});
  std::future<Answer> call = GetLater("/api/calls?since=1&wait_ms=20000");
  std::this_thread::sleep_for(100ms);  // waiting by now
  const auto called = Ptzctl({"-p", "1"});
  std::future<Answer> still =
      GetLater("/api/state?until=still&timeout_ms=20000");
  std::this_thread::sleep_for(300ms);  // both are waiting by now
  ASSERT_EQ(still.wait_for(0s), std::future_status::timeout);
  const auto stopped = Ptzctl({"-p", "0"});

  ASSERT_EQ(call.wait_for(20s), std::future_status::ready);
  const Answer calls = call.get();
  EXPECT_EQ(calls.status, 200);
  EXPECT_NE(calls.body.find(R"("argument":"posi")"), std::string::npos)
      << calls.body;
  // Told once the call is kept: not at the next look, 50 ms on.
  EXPECT_LT(calls.at - called, 50ms * ptz_test::kSlowdown);
  ASSERT_EQ(still.wait_for(20s), std::future_status::ready);
  const Answer state = still.get();
  EXPECT_EQ(state.status, 200);
  EXPECT_NE(state.body.find(R"("motion":{"pan":0,"tilt":0,"zoom":0})"),
            std::string::npos)
      << state.body;
  EXPECT_LT(state.at - stopped, 200ms * ptz_test::kSlowdown);
}

TEST_F(ControlWaits, AWaitEndsWhenItsTimeIsUp) {
  Ptzctl({"-t", "1"});
  const auto asked = SteadyClock::now();
  std::future<Answer> call = GetLater("/api/calls?since=1&wait_ms=300");
  std::future<Answer> still = GetLater("/api/state?until=still&timeout_ms=300");
  ASSERT_EQ(call.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(still.wait_for(10s), std::future_status::ready);
  const Answer calls = call.get();
  const Answer state = still.get();
  EXPECT_EQ(calls.status, 200);
  EXPECT_EQ(Json::parse(calls.body),
            Json::parse(R"({"calls":[],"dropped":0,"next":1})"));
  EXPECT_EQ(state.status, 408);
  EXPECT_NE(state.body.find("still moving after 300 ms"), std::string::npos);
  for (const Answer* answer : {&calls, &state}) {
    EXPECT_GE(answer->at - asked, 300ms);
    EXPECT_LT(answer->at - asked, 300ms + 500ms * ptz_test::kSlowdown);
  }
}

// Sixteen waits at most, apart from everyone else; a stop ends them at once.
TEST_F(ControlWaits, SixteenWaitersLockNobodyOutAndEndAtTheStop) {
  std::vector<std::future<Answer>> waiters;
  for (int i = 0; i < 16; ++i) {
    waiters.push_back(GetLater("/api/calls?since=0&wait_ms=60000"));
  }
  // Once all sixteen wait, the next is refused with the reason. A probe
  // may come in before the last of them and take its place for a moment:
  // the waiter refused meanwhile asks again, before the next probe.
  httplib::Client http("127.0.0.1", kHttpPort);
  http.set_read_timeout(10s);
  int status = 0;
  std::string body;
  for (int tries = 0; tries < 100 && status != 503; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(50ms);
    bool asked_again = false;
    for (std::future<Answer>& waiter : waiters) {
      if (waiter.wait_for(0s) != std::future_status::ready) continue;
      ASSERT_EQ(waiter.get().status, 503);
      waiter = GetLater("/api/calls?since=0&wait_ms=60000");
      asked_again = true;
    }
    if (asked_again) continue;
    const httplib::Result res = http.Get("/api/calls?since=0&wait_ms=1");
    status = res ? res->status : 0;
    body = res ? res->body : "";
  }
  EXPECT_EQ(status, 503);
  EXPECT_NE(body.find("16 requests are waiting already"), std::string::npos);
  const httplib::Result state = http.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);

  const auto signalled = SteadyClock::now();
  stopped_ = true;
  ASSERT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();
  EXPECT_LT(SteadyClock::now() - signalled, 3s) << "the stop waited";
  for (std::future<Answer>& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready)
        << "a waiter outlived ptz-sim";
    const Answer answer = waiter.get();
    EXPECT_TRUE(answer.status == 0 || answer.status == 503) << answer.status;
  }
}

}  // namespace
