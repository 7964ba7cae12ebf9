// `ptz-sim run`'s command line, in-process: its flags, what it passes on
// to the simulator.
#include "sim/run/run_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ptz_sim::RunOptions;

// Each row's arguments go through ParseRunOptions, which fills a RunOptions with the command to
// run and the flags meant for the simulator, or fails with a message. A later test feeds such
// parsed options to SimulatorArgs, which builds the simulator's own argument list. Everything
// stays in this process: no simulator is started, so only the order and spelling of words are
// checked.
TEST(RunOptions, FlagsAreReadAndTheSimulatorsArePassedOn) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    std::vector<std::string> command;
    std::vector<std::string> sim_args;
    // The beginning of the expected message, not the whole of it; empty in rows that parse.
    const char* error;
  };
  // A flag may carry its value after an equals sign, split at the first one: --delay=zoom=200 is
  // passed on as --delay and zoom=200, in two words.
  const Case cases[] = {
      {"a command after --",
       {"--", "sh", "-c", "exit 1"},
       true,
       {"sh", "-c", "exit 1"},
       {},
       ""},
      {"a command without --",
       {"python3", "--version"},
       true,
       {"python3", "--version"},
       {},
       ""},
      {"the simulator's flags",
       {"--fail", "pan=14:busy", "--delay=zoom=200", "--", "true"},
       true,
       {"true"},
       {"--fail", "pan=14:busy", "--delay", "zoom=200"},
       ""},
      {"a simulator flag it checks",
       {"--fail", "pan=99", "--", "true"},
       false,
       {},
       {},
       "--fail: not a failure status code"},
      {"a flag the run sets itself",
       {"--ready-fd", "3", "--", "true"},
       false,
       {},
       {},
       "--ready-fd is not for ptz-sim run"},
      {"a port: ptzctl calls 48057 in the run as on the device",
       {"--port", "5000", "--", "ptzctl", "-r"},
       false,
       {},
       {},
       "--port is not for ptz-sim run"},
      {"the control plane's port, which the run reads its results on",
       {"--http-port=0", "--", "true"},
       false,
       {},
       {},
       "--http-port is not for ptz-sim run"},
      {"no command",
       {"--expect", "e.json"},
       false,
       {},
       {},
       "no command to run"},
      {"a value missing", {"--junit"}, false, {}, {}, "--junit needs a value"},
      {"a name that is no line of text",
       {"--name", "tour\nlamp", "--", "true"},
       false,
       {},
       {},
       "--name: 1 to 200 printable bytes"},
      {"a name of a case",
       {"--name", "tour: lamp fails <2>", "--", "true"},
       true,
       {"true"},
       {},
       ""},
      {"a bad watch port",
       {"--watch", "70000", "--", "true"},
       false,
       {},
       {},
       "--watch: not a port number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    std::string error;
    EXPECT_EQ(ptz_sim::ParseRunOptions(c.args, &options, &error), c.ok)
        << error;
    // A search from the end limited to position 0 is a starts-with check. An empty prefix matches
    // anything, so the rows that parse say nothing about the message.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    // After a refused parse the contents of options are not compared; the empty lists in those
    // rows are only fillers.
    if (!c.ok) continue;
    EXPECT_EQ(options.command, c.command);
    EXPECT_EQ(options.sim_args, c.sim_args);
  }
}

// The upper-case REAL is on purpose: the clock's name is taken in either case. The command follows
// without a -- in both calls.
TEST(RunOptions, TheClockIsManualUnlessAskedReal) {
  RunOptions manual;
  RunOptions real;
  std::string error;
  ASSERT_TRUE(ptz_sim::ParseRunOptions({"true"}, &manual, &error));
  ASSERT_TRUE(
      ptz_sim::ParseRunOptions({"--clock", "REAL", "true"}, &real, &error));
  EXPECT_TRUE(manual.manual_clock);
  EXPECT_FALSE(real.manual_clock);
}

TEST(RunOptions, TheSimulatorIsToldItsClockItsFlagsAndWhereToSayReady) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    // When false, --quiet is expected; the journal's -1 and an empty watch list each leave their
    // flags out.
    bool logged;
    int journal;
    std::vector<int> watch;
    std::vector<std::string> sim;
  };
  // Without a log, --log-format json is dropped and --quiet stands in; with one the format stays,
  // but --log calls.log itself is not passed on. On a real clock --clock-socket goes too.
  const Case cases[] = {
      {"a manual clock, no log",
       {"--fail", "pan=14", "--log-format", "json", "--", "true"},
       false,
       -1,
       {},
       {"--clock", "manual", "--clock-socket", "S", "--fail", "pan=14",
        "--quiet", "--ready-fd", "7", "--exit-with-parent"}},
      {"a log keeps its format",
       {"--log-format", "json", "--log", "calls.log", "--", "true"},
       true,
       -1,
       {},
       {"--clock", "manual", "--clock-socket", "S", "--log-format", "json",
        "--ready-fd", "7", "--exit-with-parent"}},
      {"a real clock, said once, the journal and the watch's listeners",
       {"--clock", "real", "--", "true"},
       false,
       8,
       {9, 10},
       {"--clock", "real", "--quiet", "--ready-fd", "7", "--exit-with-parent",
        "--journal-fd", "8", "--http-fd", "9", "--http-fd", "10"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions options;
    std::string error;
    ASSERT_TRUE(ptz_sim::ParseRunOptions(c.args, &options, &error)) << error;
    // The whole list is compared, so order counts. The 7 is the descriptor behind --ready-fd.
    EXPECT_EQ(
        ptz_sim::SimulatorArgs(options, "S", c.logged, {7, c.journal, c.watch}),
        c.sim);
  }
}

}  // namespace
