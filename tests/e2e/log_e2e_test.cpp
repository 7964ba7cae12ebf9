// ptz-sim's log on a real stdout while calls go on: stalled, read again,
// or closed, the calls must not notice.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "support/json_checks.h"
#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Hammer;

// More log lines than its queue and the pipe hold: 4,096 and about 64 KiB.
constexpr int kMoreThanTheLogHolds = 6000;

class PtzSimLog : public testing::Test {
 protected:
  void StartSim(ptz_test::Stdout stdout_to, const char* format = "text") {
    port_ = ptz_test::StartSim(sim_, {"--port", "0", "--log-format", format},
                               stdout_to);
    ASSERT_GT(port_, 0) << sim_.err();
  }

  ptz_test::Subprocess sim_;
  int port_ = 0;
};

// Nobody reads the log: calls go on as if it were read, lines that do not
// fit are dropped, and SIGTERM still stops ptz-sim within its 2 s grace
// period and a second.
TEST_F(PtzSimLog, AStalledLogHoldsUpNoCallNorTheShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kPaused));
  EXPECT_EQ(Hammer(port_, kMoreThanTheLogHolds), 0);
  sim_.Signal(SIGTERM);
  EXPECT_TRUE(sim_.Wait(3s)) << "ptz-sim did not stop within 3 s";
  EXPECT_EQ(sim_.exit_code(), 0);
  EXPECT_NE(sim_.err().find("stopped after " +
                            std::to_string(kMoreThanTheLogHolds) + " commands"),
            std::string::npos)
      << sim_.err();
}

// Once the log is read again, it says how many lines it dropped, before the
// lines that follow; in JSON too, where every line still parses.
TEST_F(PtzSimLog, ALogReadAgainSaysWhatItDropped) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kPaused, "json"));
  EXPECT_EQ(Hammer(port_, kMoreThanTheLogHolds), 0);
  sim_.ResumeStdout();
  ASSERT_TRUE(sim_.WaitForOutput("{\"dropped_lines\":", 10s, false))
      << sim_.out().substr(0, 300);
  EXPECT_EQ(Hammer(port_, 1), 0);
  const std::string next =
      "{\"n\":" + std::to_string(kMoreThanTheLogHolds + 1) + ",";
  ASSERT_TRUE(sim_.WaitForOutput(next, 10s, false));
  ASSERT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();

  const std::string log = sim_.out();
  EXPECT_LT(log.find("{\"dropped_lines\":"), log.find(next));
  // The first lines went out before the stall. (Lines come in the order the
  // calls finish, so with four clients #2 may come before #1.)
  EXPECT_LT(log.find("{\"n\":1,"), log.find("{\"dropped_lines\":"))
      << log.substr(0, 400);
  // Every command is either in the log or counted as dropped.
  const ptz_test::JsonLogCount count = ptz_test::CountJsonLog(log);
  EXPECT_GT(count.dropped, 0u);
  EXPECT_EQ(count.commands + count.dropped, kMoreThanTheLogHolds + 1u);
}

// The log's reader has gone (`ptz-sim | head -n1`): one line on stderr says
// so, and the service goes on serving.
TEST_F(PtzSimLog, AClosedLogIsAbandonedAndTheServiceGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kReaderGone));
  EXPECT_EQ(Hammer(port_, 3), 0);
  EXPECT_EQ(Hammer(port_, 100), 0);
  ASSERT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();
  EXPECT_EQ(sim_.term_signal(), 0);
  const std::string err = sim_.err();
  const std::string said =
      "ptz-sim: the log on stdout failed (Broken pipe); no more log lines are "
      "written, the service goes on\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
  EXPECT_NE(err.find("stopped after 103 commands"), std::string::npos) << err;
}

}  // namespace
