// Tests that never wait, end to end: a user's shell script of ptzctl calls
// and sleeps run with virtual-time/sleep first on PATH against
// `ptz-sim --clock manual`. The control plane's waits over real sockets:
// control_waits_e2e_test.cpp.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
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

std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// Runs `script` (or the script file at that path, where `file`) in bash as
// a user's CI job would, with virtual time's `sleep` and ptzctl first on
// PATH.
ptz_test::RunResult RunScript(const std::string& script,
                              const std::vector<std::string>& env = {},
                              bool file = false) {
  Subprocess bash;
  std::vector<std::string> all = {
      "VIRTUAL_TIME=" + Folder(ptz_test::EnvOr("PTZ_VIRTUAL_SLEEP", "")),
      "PTZCTL_DIR=" + Folder(ptz_test::EnvOr("PTZCTL", ""))};
  all.insert(all.end(), env.begin(), env.end());
  ptz_test::RunResult result;
  const std::string path = "PATH=\"$VIRTUAL_TIME:$PTZCTL_DIR:$PATH\"";
  if (!bash.Start("/bin/bash",
                  {"bash", "-c",
                   file ? "export " + path + "; exec bash \"$0\""
                        : "set -eu; " + path + "\n" + script,
                   script},
                  all)) {
    result.err = "bash did not start";
    return result;
  }
  result.timed_out = !bash.Wait(60s);
  result.exit_code = bash.exit_code();
  result.out = bash.out();
  result.err = bash.err();
  return result;
}

Json Get(const std::string& path) {
  httplib::Client http("127.0.0.1", kHttpPort);
  http.set_read_timeout(10s);
  const httplib::Result res = http.Get(path);
  EXPECT_TRUE(res && res->status == 200) << path;
  return res ? Json::parse(res->body, nullptr, false) : Json();
}

class VirtualTime : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GT(ptz_test::StartSim(sim_, {"--clock", "manual", "--quiet"}), 0)
        << "ptz-sim did not start listening: " << sim_.err();
  }
  void TearDown() override {
    EXPECT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();
  }

  Subprocess sim_;
};

// A script as users write it, virtual time first on PATH: the unit ends
// exactly where the sleeps put it, and each call's "t" is the simulated
// time it came at.
TEST_F(VirtualTime, AScriptRunsInSimulatedTimeToTheExactPose) {
  const auto started = SteadyClock::now();
  const ptz_test::RunResult run = RunScript(R"sh(
    [ "$(type -p sleep)" = "$VIRTUAL_TIME/sleep" ]
    ptzctl -p 1; sleep 2; ptzctl -p 0
    ptzctl -t 1 -z 1; sleep 1.5; ptzctl -t 0 -z 0
    ptzctl -l 1
    sleep 1m 0.25
  )sh");
  const auto took = SteadyClock::now() - started;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out + run.err, "");
  std::printf(
      "a script with 63.75 s of sleeps took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

  const Json state = Get("/api/state");
  EXPECT_NEAR(state.at("unit").at("pan").get<double>(), 120.0, 0.001);
  EXPECT_NEAR(state.at("unit").at("tilt").get<double>(), 45.0, 0.001);
  EXPECT_NEAR(state.at("unit").at("zoom").get<double>(), 1.0 + 4.75 * 1.5,
              0.001);
  EXPECT_EQ(state.at("unit").at("light"), true);
  EXPECT_EQ(state.at("t"), 63750);
  std::vector<std::int64_t> times;
  const Json calls = Get("/api/calls");
  for (const Json& call : calls.at("calls")) {
    times.push_back(call.at("t").get<std::int64_t>());
  }
  EXPECT_EQ(times,
            (std::vector<std::int64_t>{0, 2000, 2000, 2000, 3500, 3500, 3500}));
}

// A patrol of ten minutes' sleeps that runs into both limits; the wall
// time is printed, not held to a bound (scripts/bench --sim measures it).
TEST_F(VirtualTime, ATenMinutePatrolEndsAtTheExactPose) {
  const auto started = SteadyClock::now();
  const ptz_test::RunResult run =
      RunScript(ptz_test::EnvOr("PTZ_PATROL_SCRIPT", "/nonexistent"), {}, true);
  const auto took = SteadyClock::now() - started;
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  std::printf(
      "a patrol with 600 s of sleeps took %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  const Json state = Get("/api/state");
  EXPECT_EQ(state.at("unit").at("pan"), 80.0);
  EXPECT_EQ(state.at("unit").at("tilt"), 45.0);
  EXPECT_EQ(state.at("unit").at("motion"),
            Json::parse(R"({"pan":0,"tilt":0,"zoom":0})"));
  EXPECT_EQ(state.at("t"), 600000);
  EXPECT_EQ(state.at("calls"), 40);
}

// The shim never sleeps for real and never returns as if it had moved the
// clock on: with no ptz-sim, or a real clock, it says so and fails.
TEST(VirtualTimeSleep, FailsClearlyWithoutAManualClock) {
  struct Case {
    const char* what;
    std::vector<std::string> sim_args;  // empty: no ptz-sim
    std::string script;
    const char* says;
  };
  const Case cases[] = {
      {"no ptz-sim",
       {},
       "sleep 5",
       "cannot reach ptz-sim's control plane at localhost:48058"},
      {"no ptz-sim where PTZ_SIM_HTTP says",
       {"--clock", "manual", "--quiet"},
       "PTZ_SIM_HTTP=127.0.0.1:1 sleep 5",
       "cannot reach ptz-sim's control plane at 127.0.0.1:1"},
      {"a real clock",
       {"--quiet"},
       "sleep 5",
       "clock is real: start it with --clock manual"},
      {"a real clock, sleep 0",
       {"--quiet"},
       "sleep 0",
       "start it with --clock manual"},
      {"a bad operand",
       {"--clock", "manual", "--quiet"},
       "sleep 5x",
       "invalid time interval '5x'"},
      {"infinity",
       {"--clock", "manual", "--quiet"},
       "sleep infinity",
       "cannot move on forever"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Subprocess sim;
    if (!c.sim_args.empty()) {
      ASSERT_GT(ptz_test::StartSim(sim, c.sim_args), 0) << sim.err();
    }
    const auto started = SteadyClock::now();
    const ptz_test::RunResult run = RunScript(c.script);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err.rfind("sleep: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line";
    EXPECT_LT(SteadyClock::now() - started, 4s) << "it slept for real";
    if (!c.sim_args.empty()) {
      EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
    }
  }
}

// --help and --version answer as GNU sleep's do, with no ptz-sim needed;
// after "--" they are operands like any other.
TEST(VirtualTimeSleep, AnswersHelpAndVersionAsGnuSleepDoes) {
  struct Case {
    const char* script;
    int exit_code;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"sleep --version", 0, "sleep (ptz-sim virtual time) ", ""},
      {"sleep --help", 0, "Usage: sleep NUMBER[SUFFIX]...\n  or:  sleep OPTION",
       ""},
      {"sleep -- --version", 1, "", "invalid time interval '--version'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    const ptz_test::RunResult run = RunScript(c.script);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_EQ(run.out.rfind(c.out, 0), 0u) << run.out;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
  }
}

// The shim believes only ptz-sim: a server that answers otherwise, however
// it answers and however slowly, ends it with exit status 1 and one line,
// never 0 as if the clock had moved, and never after more than its 10 s.
TEST(VirtualTimeSleep, BelievesOnlyPtzSim) {
  struct Case {
    const char* what;
    int clock_status;
    std::string clock_body;
    const char* clock_type;
    int step_status;  // 0: the step's answer trickles, a byte a second
    std::string step_body;
    int exit_code;
    const char* says;
  };
  const std::string page = "<html><body>Not Found</body></html>";
  const std::string manual = R"({"clock":"manual","t":1000})";
  const Case cases[] = {
      {"another server's page", 404, page, "text/html", 404, page, 1,
       "is not ptz-sim's control plane (HTTP 404 to GET /api/clock)"},
      {"another server's 501", 501, "", "text/plain", 501, "", 1,
       "is not ptz-sim's control plane (HTTP 501"},
      {"a 200 that is a page", 200, page, "text/html", 200, page, 1,
       "is not ptz-sim's control plane (HTTP 200"},
      {"a real clock", 200, R"({"clock":"real","t":5})", "application/json",
       200, R"({"clock":"real","t":5})", 1, "clock is real"},
      {"a step answered with a page", 200, manual, "application/json", 200,
       page, 1, "did not move its clock on (HTTP 200 to the step)"},
      {"a step answered by a real clock", 200, manual, "application/json", 200,
       R"({"clock":"real","t":3000})", 1, "did not move its clock on"},
      {"a step that moved the clock less", 200, manual, "application/json", 200,
       R"({"clock":"manual","t":2999})", 1, "did not move its clock on"},
      {"a step refused", 200, manual, "application/json", 409,
       R"({"error":"the clock is at\nits end"})", 1,
       "cannot move its clock on: HTTP 409: the clock is at its end"},
      {"a step answered as ptz-sim does", 200, manual, "application/json", 200,
       R"({"clock":"manual","t":3000})", 0, ""},
      {"a step whose answer trickles", 200, manual, "application/json", 0, "",
       1, "within 10 s; the step was sent and may have been applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httplib::Server fake;
    fake.Get("/api/clock",
             [&c](const httplib::Request&, httplib::Response& res) {
               res.status = c.clock_status;
               res.set_content(c.clock_body, c.clock_type);
             });
    fake.Post("/api/clock/advance", [&c](const httplib::Request&,
                                         httplib::Response& res) {
      if (c.step_status == 0) {
        res.set_chunked_content_provider(
            "application/json", [](std::size_t, httplib::DataSink& sink) {
              std::this_thread::sleep_for(1s);
              return sink.write("{", 1);
            });
        return;
      }
      res.status = c.step_status;
      res.set_content(c.step_body, "application/json");
    });
    const int port = fake.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&fake] { fake.listen_after_bind(); });
    const auto started = SteadyClock::now();
    const ptz_test::RunResult run = RunScript(
        "sleep 2", {"PTZ_SIM_HTTP=127.0.0.1:" + std::to_string(port)});
    const auto took = SteadyClock::now() - started;
    fake.stop();
    serving.join();
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    EXPECT_EQ(run.err.rfind("sleep: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "not one line";
    EXPECT_EQ(run.err.find("<html"), std::string::npos) << run.err;
    EXPECT_LT(took, 15s) << "the deadline was not kept";
  }
}

}  // namespace
