// `ptz-sim run` end to end: what a run says and reports however it ends
// (its exit status, its JUnit, a command's stderr), and that the command
// holds none of the run's own descriptors.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/run_support.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_run_test;

TEST(PtzSimRun, ItsExitStatusSaysWhatEnded) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    const char* said;
  };
  RunFolder folder;
  const std::string expect = folder.Write("expect.json", kExpect);
  const std::string not_executable = folder.Write("plain.txt", "text");
  const Case cases[] = {
      {"passed, and said to have made no call",
       {"--", "true"},
       0,
       "true: exit 0; 0 calls (none reached the simulator);"},
      {"passed, and said to have had every call fail",
       {"--fail", "pan=14", "--", "sh", "-c", "ptzctl -p 1; ptzctl -p 0"},
       0,
       ": exit 0; 2 calls, every one failed;"},
      {"the command's own", {"--", "sh", "-c", "exit 7"}, 7, ": exit 7;"},
      {"a signal",
       {"--", "sh", "-c", "kill -TERM $$"},
       143,
       "killed by SIGTERM"},
      {"the verify failed",
       {"--expect", expect, "--", "true"},
       1,
       "verify: call 1 (pan posi): no call: only 0 of the 5 expected calls "
       "came"},
      {"the command failed and the verify too",
       {"--expect", expect, "--", "sh", "-c", "exit 3"},
       3,
       "verify failed"},
      {"not found",
       {"--", "no-such-command-here"},
       127,
       "no-such-command-here: No such file or directory"},
      {"not executable", {"--", not_executable}, 126, "Permission denied"},
      {"a bad flag",
       {"--no-such-flag", "--", "true"},
       125,
       "unknown argument: --no-such-flag"},
      {"no command", {"--"}, 125, "no command to run"},
      {"a bad expect file",
       {"--expect", folder.Path("none.json"), "--", "true"},
       125,
       "--expect: cannot read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ptz_test::RunResult run = SimRun(c.args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

TEST(PtzSimRun, AFailedVerifyIsTheJunitFailureText) {
  RunFolder folder;
  const std::string tour = folder.Write("tour.sh", kShellTour, 0755);
  const std::string expect = folder.Write(
      "expect.json",
      R"({"calls":[{"method":"pan","argument":"nega"}],"exact":false})");
  const std::string junit = folder.Path("junit.xml");
  const ptz_test::RunResult run =
      SimRun({"--expect", expect, "--junit", junit, "--", tour});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  const std::string parsed = JunitAsParsed(junit);
  EXPECT_EQ(parsed.rfind("2 1|", 0), 0u) << parsed;
  EXPECT_NE(parsed.find("argument \"posi\", expected \"nega\""),
            std::string::npos)
      << parsed;
  EXPECT_NE(run.err.find("verify: call 1 (pan nega): no such call; the first "
                         "of its method: argument \"posi\", expected "
                         "\"nega\"; came: kpdPan posi at t 0\n"),
            std::string::npos)
      << run.err;
  // With "report":"all", every mismatch is a line of its own.
  const std::string all = folder.Write(
      "all.json", R"({"calls":[{"method":"pan","argument":"posi"},)"
                  R"({"method":"pan","argument":"stop","after_ms":900},)"
                  R"({"method":"zoom","argument":"tele"}],"report":"all"})");
  const ptz_test::RunResult every = SimRun({"--expect", all, "--", tour});
  EXPECT_EQ(every.exit_code, 1) << every.err;
  EXPECT_NE(every.err.find("ptz-sim run: verify: call 2 (pan stop after 900 "
                           "ms): came 1500 ms after the previous expected "
                           "call, expected 900 ± 0 ms; came: kpdPan stop at "
                           "t 1500\nptz-sim run: verify: call 3 (zoom tele): "
                           "no such call after the previous expected one\n"),
            std::string::npos)
      << every.err;
}

// With a JUnit, what the command writes to stderr is passed on as it comes,
// and its last lines end a failed case's text.
TEST(PtzSimRun, ACommandsStderrEndsItsFailure) {
  RunFolder folder;
  const std::string junit = folder.Path("junit.xml");
  const ptz_test::RunResult run =
      SimRun({"--junit", junit, "--", "sh", "-c",
              "for i in $(seq 30); do echo \"line $i\" >&2; done; exit 4"});
  EXPECT_EQ(run.exit_code, 4) << run.err;
  std::string all;
  std::string last;
  for (int i = 1; i <= 30; ++i) {
    all += "line " + std::to_string(i) + "\n";
    if (i > 10) last += "line " + std::to_string(i) + "\n";
  }
  EXPECT_EQ(run.err.rfind(all, 0), 0u) << run.err;
  EXPECT_EQ(JunitAsParsed(junit),
            "1 1|exit 4\n\nThe last lines of its stderr:\n" + last);
}

// The command gets none of the run's own descriptors: the reports, the
// log, the lifeline, the watch's listener and the signals stay the run's
// (one left open would keep the run's end waiting on what the command
// leaves behind).
TEST(PtzSimRun, TheCommandHoldsNoneOfTheRunsDescriptors) {
  RunFolder folder;
  const ptz_test::RunResult run =
      SimRun({"--junit", folder.Path("junit.xml"), "--journal",
              folder.Path("journal.jsonl"), "--log", folder.Path("sim.log"),
              "--watch", "0", "--", "python3", "-c", kOpenDescriptors});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, DescriptorsGiven()) << run.err;
}

// A script's lines that stall its run's simulator: SIGSTOP, and then a
// wait (shell builtins only: a program started now would wait on the
// stopped simulator for the run's clock) until every thread of it has
// stopped, which a busy machine may take a while to get to. Its threads
// are found by its pid in the machine's /proc (the run's PID namespace
// numbers it otherwise), from the clock socket on its command line.
constexpr char kStallTheSimulator[] =
    "touch \"$0\"; ptzctl -p 1; "
    "host=$(grep -las \"clock-socke[t].$PTZ_SIM_CLOCK_SOCKET\" "
    "/proc/[0-9]*/cmdline | head -n 1 | cut -d/ -f3); "
    "kill -STOP $(curl -sS \"$PTZ_SIM_HTTP/api/health\" | jq .pid); "
    "stopped() { for t in /proc/$host/task/*; do "
    "while read -r key value rest; do "
    "if [ \"$key\" = State: ]; then [ \"$value\" = T ] || return 1; break; fi; "
    "done < \"$t/status\"; done; }; "
    "n=0; until stopped || [ $n -ge 200000 ]; do n=$((n + 1)); done; ";

// However a run ends it leaves its reports: stopped by a CI job's timeout
// (SIGTERM), what it had done by then, marked as stopped; not made at all
// (exit 125, before COMMAND runs), one JUnit case in error saying why.
TEST(PtzSimRun, EveryWayARunEndsLeavesAReport) {
  RunFolder folder;
  const std::string bad = folder.Write("bad.json", "[1, 2");
  const std::string typo = folder.Write(
      "typo.json",
      R"({"calls":[{"method":"pan"},{"method":"pan","after_sm":1}]})");
  const std::string wrong_type = folder.Write(
      "type.json",
      R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":"1500"}]})");
  const std::string ran = folder.Path("ran");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int stop;  // a signal for the run once COMMAND says "ready"; 0: none
    int status;
    const char* summary;  // "" when the run is not made
    std::string junit;    // as parsed; "" when none can be written
    std::size_t journal_lines;
  } cases[] = {
      {"stopped by SIGTERM during COMMAND",
       {},
       SIGTERM,
       143,
       "stopped by SIGTERM (exit 143); 2 calls; 1.000 s simulated",
       "1 1|stopped by SIGTERM (exit 143)",
       2},
      {"stopped by SIGINT while the results wait on a stalled simulator",
       {"--name", "stall"},
       SIGINT,
       130,
       "ptz-sim run: stall: stopped by SIGINT (exit 130)",
       "1 1|stopped by SIGINT (exit 130)",
       1},  // written by the simulator as it kept the call, before the stall
      {"a bad --expect: not made",
       {"--expect", bad},
       0,
       125,
       "",
       "1 0|--expect: " + bad +
           " is not a JSON object of at most 388 KiB (the body POST "
           "/api/verify takes)",
       0},
      {"a typo in --expect, found before COMMAND runs",
       {"--expect", typo},
       0,
       125,
       "",
       "1 0|--expect: " + typo + ": calls[1]: unknown field: after_sm",
       0},
      {"a value of the wrong type in --expect",
       {"--expect", wrong_type},
       0,
       125,
       "",
       "1 0|--expect: " + wrong_type +
           ": calls[1]: after_ms and tolerance_ms: whole milliseconds, 0 or "
           "more, from the previous expected call (so not on the first)",
       0},
      {"an --expect without an end, read no further than its bound",
       {"--expect", "/dev/zero"},
       0,
       125,
       "",
       "1 0|--expect: /dev/zero is not a JSON object of at most 388 KiB (the "
       "body POST /api/verify takes)",
       0},
      {"an unwritable --journal: not made",
       {"--journal", folder.Path("none/j.jsonl")},
       0,
       125,
       "",
       "1 0|cannot write " + folder.Path("none/j.jsonl") +
           ": No such file or directory",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string junit = folder.Path("junit.xml");
    const std::string journal = folder.Path("journal.jsonl");
    std::vector<std::string> argv = {
        ptz_test::SimPath(), "run", "--junit", junit, "--journal", journal};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    // The stalled simulator's run stops it and ends, its results then
    // asked of a simulator that never answers; the others end by a stop,
    // or are never made.
    const bool stalls = c.stop == SIGINT;
    argv.insert(argv.end(),
                {"--", "sh", "-c",
                 stalls ? std::string(kStallTheSimulator) + "echo ready"
                        : "touch \"$0\"; ptzctl -p 1; sleep 1; ptzctl -p 0; "
                          "echo ready; exec python3 -c "
                          "'import os; r, w = os.pipe(); os.read(r, 1)'",
                 ran});
    unlink(ran.c_str());
    Subprocess run;
    ASSERT_TRUE(run.Start(argv[0], argv, PtzctlOnPath()));
    if (c.stop != 0) {
      ASSERT_TRUE(run.WaitForOutput("ready", 20s, /*on_stderr=*/false))
          << run.err();
      // For the stall: the command's end reaped, the results being asked.
      if (stalls) std::this_thread::sleep_for(300ms);
      run.Signal(c.stop);
    }
    // A stop is heard at once, however long the simulator takes.
    ASSERT_TRUE(run.Wait(10s)) << run.err();
    EXPECT_EQ(run.exit_code(), c.status) << run.err();
    if (*c.summary != '\0') {
      EXPECT_NE(run.err().find(c.summary), std::string::npos) << run.err();
    } else {
      struct stat st {};
      EXPECT_NE(stat(ran.c_str(), &st), 0) << "COMMAND ran";
      EXPECT_EQ(run.err().find('\n'), run.err().size() - 1)
          << "not one line: " << run.err();
    }
    EXPECT_EQ(JunitAsParsed(junit), c.junit);
    EXPECT_EQ(JsonLines(journal).size(), c.journal_lines) << Read(journal);
  }
}

}  // namespace
