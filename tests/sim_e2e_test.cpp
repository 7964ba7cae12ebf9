// ptz-sim as users run it: a real process on the service port, driven by the
// real ptzctl.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::SimPath;
using ptz_test::Subprocess;

// Runs the simulator as a child process, sends it commands with the command-line client, and
// compares exit codes, standard output and standard error. The fixture's tests start it, wait for
// its listening line, run the client, and stop it by signal before they read the log, since the
// closing summary is written at the end. The plain tests start it directly because they need
// another port or expect it to exit without a signal. The log is split into lines here so that it
// can be matched entry by entry.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

class PtzSimEndToEnd : public testing::Test {
 protected:
  // Starts ptz-sim with `args` and waits, bounded, until it listens.
  void StartSim(std::vector<std::string> args) {
    // The program's path goes to Start() separately, so the list needs its own argv[0] in front.
    args.insert(args.begin(), "ptz-sim");
    // A failed ASSERT returns from this helper alone, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(sim_.Start(SimPath(), args)) << "cannot run " << SimPath();
    ASSERT_TRUE(sim_.WaitForOutput("listening on localhost:", 10s))
        << "ptz-sim did not start listening: " << sim_.err();
  }

  // Stops it as a service manager would and checks that it went cleanly.
  void StopSim(int signal_number = SIGTERM) {
    // The exit code is read after the bounded wait, once the process has ended.
    sim_.Signal(signal_number);
    ASSERT_TRUE(sim_.Wait(10s))
        << "ptz-sim did not stop on signal " << signal_number;
    EXPECT_EQ(sim_.exit_code(), 0) << sim_.err();
  }

  Subprocess sim_;
};

TEST_F(PtzSimEndToEnd, ASessionWithAnInjectedFailure) {
  ASSERT_NO_FATAL_FAILURE(
      StartSim({"--fail", "kpdLight=14:lamp driver offline"}));
  const RunResult run =
      RunPtzctl({"-r", "-p", "1", "-t", "-1", "-z", "1", "-l", "1", "-p", "0"});
  // The client exits with 0 although one call failed; the failure shows as a "code: message" line
  // on its standard output.
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "14: lamp driver offline\n");
  EXPECT_EQ(run.err, "");
  // At home, tilting down and zooming in work; the light call is faulted.
  const RunResult edge = RunPtzctl({"-r", "-z", "-1"});
  // The refused zoom is an answer of false and not an error, so the client prints nothing.
  EXPECT_EQ(edge.out, "");
  StopSim();

  const std::vector<std::string> lines = Lines(sim_.out());
  // These are prefixes. The unit runs on real time here, so positions after a move vary and are
  // cut off at the sign; after a reset they are exact.
  const char* const expected[] = {
      "#1 kpdReset true → true | pan +0.0° | tilt +0.0°",
      "#2 kpdPan posi → true | pan +",
      "#3 kpdTilt nega → true | pan +",
      "#4 kpdZoom posi → true |",
      "#5 kpdLight on → 14: lamp driver offline |",
      "#6 kpdPan stop → true |",
      "#7 kpdReset true → true |",
      "#8 kpdZoom nega → false | pan +0.0° | tilt +0.0° | zoom 1.0× |",
  };
  // Fatal on a mismatch, because the loop indexes both lists by the same count.
  ASSERT_EQ(lines.size(), std::size(expected)) << sim_.out();
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    // rfind with position 0 matches at the start alone, so a result of 0 means "starts with".
    EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  }
  // Entry #6, logged after the faulted light call: the lamp is still off, so the injected failure
  // kept the command from the unit.
  EXPECT_NE(lines[5].find("light off"), std::string::npos);
  // The faulted call and the refused zoom count as commands too.
  EXPECT_NE(sim_.err().find("stopped after 8 commands"), std::string::npos)
      << sim_.err();
}

TEST_F(PtzSimEndToEnd, FaultFlagsAndQuiet) {
  ASSERT_NO_FATAL_FAILURE(StartSim(
      {"--quiet", "--fail", "tilt=FAILED_PRECONDITION", "--fail",
       "reset=13:driver: board not responding", "--delay", "pan=200"}));
  const auto started = std::chrono::steady_clock::now();
  const RunResult run = RunPtzctl({"-t", "1", "-r", "-p", "1"});
  // Timed from before the client starts, so process overhead can only add to the 200 ms; no upper
  // bound is checked.
  EXPECT_GE(std::chrono::steady_clock::now() - started,
            200ms);  // the delay held pan
  EXPECT_EQ(run.exit_code, 0);
  // A fault without a message leaves the text after "9: " empty, and the message for 13 keeps its
  // own colon because the first one alone ends the code.
  EXPECT_EQ(run.out, "9: \n13: driver: board not responding\n");
  StopSim(SIGINT);
  // --quiet silences the log on standard output, while the summary still goes to standard error.
  EXPECT_EQ(sim_.out(), "");
  EXPECT_NE(sim_.err().find("stopped after 3 commands"), std::string::npos)
      << sim_.err();
}

TEST(PtzSim, PortZeroPicksAFreePortAndSaysWhich) {
  Subprocess sim;
  ASSERT_TRUE(sim.Start(SimPath(), {"ptz-sim", "--port", "0"}));
  // Waits for a whole line, so the port number is not read half written.
  ASSERT_TRUE(sim.WaitForOutput("\n", 10s)) << sim.err();
  EXPECT_GT(ptz_test::ListeningPort(sim.err()), 0) << sim.err();
  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(10s));
  EXPECT_EQ(sim.exit_code(), 0);
}

TEST(PtzSim, ATakenPortIsAClearErrorNotASilentRun) {
  ptz_test::RawPeer holder;
  // The port must be held before the simulator starts, or it would bind first and keep running.
  ASSERT_TRUE(holder.StartOnServicePort()) << holder.error();
  Subprocess sim;
  ASSERT_TRUE(sim.Start(SimPath(), {"ptz-sim"}));
  ASSERT_TRUE(sim.Wait(10s)) << "ptz-sim kept running on a taken port";
  EXPECT_EQ(sim.exit_code(), 1);
  // ptz-sim's own line alone, no log lines of gRPC's before it.
  EXPECT_EQ(sim.err(),
            "ptz-sim: cannot listen on 127.0.0.1:48057: Address already in "
            "use\n");
}

TEST(PtzSim, BadArgumentsFailBeforeListening) {
  const std::vector<std::string> bad[] = {{"--fail", "kpdSpin=14"},
                                          {"--delay", "pan"},
                                          {"--port", "http"},
                                          {"--bind", "any"}};
  for (const auto& args : bad) {
    SCOPED_TRACE(testing::PrintToString(args));
    std::vector<std::string> argv = {"ptz-sim"};
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess sim;
    ASSERT_TRUE(sim.Start(SimPath(), argv));
    ASSERT_TRUE(sim.Wait(10s));
    // Usage errors exit with 2, unlike the 1 of a port that cannot be bound.
    EXPECT_EQ(sim.exit_code(), 2);
    const std::string err = sim.err();
    EXPECT_EQ(err.rfind("ptz-sim: ", 0), 0u) << err;
    // The first newline is also the last character, so the error is exactly one line.
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;
    EXPECT_EQ(err.find("listening"), std::string::npos);
  }
}

}  // namespace
