// `ptz-sim run` end to end: tours in shell and Python run in simulated time
// against a simulator of their own, side by side; what a run reports and
// how it ends; the time library's sleeps and clock reads in programs; and
// what happens where the system refuses namespaces.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ptz_test::Subprocess;

std::string Folder(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

// The calls both tours make, and the pose they end at: pan at 60°/s for
// 1.5 s, tilt at 30°/s for 1 s.
constexpr char kShellTour[] = R"(#!/bin/sh
set -eu
ptzctl -p 1
sleep 1.5
ptzctl -p 0 -l 1
sleep 2
ptzctl -t 1
sleep 1
ptzctl -t 0
)";

constexpr char kPythonTour[] = R"(import subprocess, time

def ptz(*args):
    subprocess.run(["ptzctl", *args], check=True)

ptz("-p", "1"); time.sleep(1.5); ptz("-p", "0", "-l", "1")
time.sleep(2); ptz("-t", "1"); time.sleep(1); ptz("-t", "0")
# A loop on the clock ends: its reads include the time slept.
end = time.monotonic() + 5
while time.monotonic() < end:
    time.sleep(1)
)";

constexpr char kExpect[] = R"({"calls":[
  {"method":"pan","argument":"posi"},
  {"method":"pan","argument":"stop","after_ms":1500},
  {"method":"light","argument":"on"},
  {"method":"tilt","argument":"posi","after_ms":2000},
  {"method":"tilt","argument":"stop","after_ms":1000}],"exact":true})";

// A folder of its own per test, readable by anyone (a test runs a tour as
// another user), removed at the end.
class RunFolder {
 public:
  RunFolder() {
    char path[] = "/tmp/ptz-run-test.XXXXXX";
    path_ = mkdtemp(path) != nullptr ? path : "/tmp";
    chmod(path_.c_str(), 0777);
  }
  ~RunFolder() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (path_ != "/tmp" && std::system(command.c_str()) != 0) {
      std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
  }
  std::string Write(const std::string& name, const std::string& text,
                    mode_t mode = 0644) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path) << text;
    chmod(path.c_str(), mode);
    return path;
  }
  std::string Path(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::vector<Json> JsonLines(const std::string& path) {
  std::vector<Json> lines;
  std::istringstream text(Read(path));
  for (std::string line; std::getline(text, line);) {
    lines.push_back(Json::parse(line, nullptr, false));
  }
  return lines;
}

// ptzctl on PATH, as a user's script finds it.
std::vector<std::string> PtzctlOnPath() {
  return {"PATH=" + Folder(ptz_test::EnvOr("PTZCTL", "")) + ":" +
          ptz_test::EnvOr("PATH", "/usr/bin:/bin")};
}

// `ptz-sim run ARGS...` (through `launcher` where given), to its end.
ptz_test::RunResult SimRun(const std::vector<std::string>& args,
                           const std::vector<std::string>& launcher = {},
                           const std::string& sim = ptz_test::SimPath()) {
  std::vector<std::string> argv = launcher;
  argv.push_back(sim);
  argv.push_back("run");
  argv.insert(argv.end(), args.begin(), args.end());
  Subprocess run;
  ptz_test::RunResult result;
  if (!run.Start(argv[0], argv, PtzctlOnPath())) return result;
  result.timed_out = !run.Wait(60s);
  result.exit_code = run.exit_code();
  result.term_signal = run.term_signal();
  result.out = run.out();
  result.err = run.err();
  return result;
}

// Where the tour left the unit, from the last call's object in a journal.
void ExpectTourPose(const std::string& journal) {
  const std::vector<Json> calls = JsonLines(journal);
  ASSERT_EQ(calls.size(), 5u) << Read(journal);
  const Json& unit = calls.back()["unit"];
  EXPECT_EQ(unit["pan"], 90.0);
  EXPECT_EQ(unit["tilt"], 30.0);
  EXPECT_EQ(unit["light"], true);
  EXPECT_EQ(calls.back()["t"], 4500);
}

// A JUnit file as an XML parser reads it: "TESTS FAILURES|failure texts".
std::string JunitAsParsed(const std::string& path) {
  Subprocess python;
  if (!python.Start("/usr/bin/python3",
                    {"python3", "-c",
                     "import sys, xml.etree.ElementTree as E\n"
                     "root = E.parse(sys.argv[1]).getroot()\n"
                     "texts = [f.text for f in root.iter()\n"
                     "         if f.tag in ('failure', 'error')]\n"
                     "print(root.get('tests'), root.get('failures'), end='|')\n"
                     "print('|'.join(texts), end='')\n",
                     path})) {
    return "python3 did not start";
  }
  python.Wait(30s);
  return python.exit_code() == 0 ? python.out() : python.err();
}

TEST(PtzSimRun, ToursInShellAndPythonEndAtTheirExactPoses) {
  struct Case {
    const char* name;
    std::vector<std::string> command;
    const char* simulated;
    std::vector<std::string> log;  // the simulator's log, where it has one
  };
  RunFolder folder;
  const std::string shell = folder.Write("tour.sh", kShellTour, 0755);
  const std::string python = folder.Write("tour.py", kPythonTour);
  const std::string expect = folder.Write("expect.json", kExpect);
  const Case cases[] = {
      {"shell", {shell}, "4.500 s simulated", {}},
      {"python",
       {"python3", python},
       "9.500 s simulated",
       {"--log", folder.Path("log.jsonl"), "--log-format", "json"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string journal = folder.Path(std::string(c.name) + ".jsonl");
    const std::string junit = folder.Path(std::string(c.name) + ".xml");
    std::vector<std::string> args = c.log;
    args.insert(args.end(), {"--expect", expect, "--journal", journal,
                             "--junit", junit, "--"});
    args.insert(args.end(), c.command.begin(), c.command.end());
    const ptz_test::RunResult run = SimRun(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_NE(run.err.find("exit 0; 5 calls; verify passed; " +
                           std::string(c.simulated)),
              std::string::npos)
        << run.err;
    ExpectTourPose(journal);
    EXPECT_EQ(JunitAsParsed(junit), "2 0|");
    if (!c.log.empty()) {
      // The log is the journal's calls, written out before the run ended.
      EXPECT_EQ(JsonLines(c.log[1]), JsonLines(journal));
    }
  }
}

// A profile other in every field moves the same tour its own way: the
// pan ramps, the lamp is missing, each call takes the driver's time to
// answer; the default profile's file changes no byte of the journal.
TEST(PtzSimRun, AUnitProfileMovesTheTourAsItsUnitWould) {
  RunFolder folder;
  const std::string shell = folder.Write("tour.sh", kShellTour, 0755);
  const std::string units = PTZ_UNITS_DIR;
  // Pan 45°/s from home 5 after a 0.4 s ramp, stopped at 1520 ms (each call
  // answered 20 ms late), 20 ms into its ramp down when that is answered,
  // at rest at 73.4 from 1920 ms; tilt 20°/s from -10 after 0.25 s, 20 ms
  // into its ramp down when its stop is answered at 4585 ms.
  const std::string expect = folder.Write("expect.json", R"({"calls":[
    {"method":"pan","argument":"posi","t":20},
    {"method":"pan","argument":"stop","t":1540,"unit":{"pan":65.278},
     "tolerance":0.001},
    {"method":"light","argument":"on","t":1545,"state":false,
     "unit":{"light":false}},
    {"method":"tilt","argument":"posi","t":3565},
    {"method":"tilt","argument":"stop","t":4585,
     "unit":{"pan":73.4,"tilt":8.284,"motion":{"tilt":1}}}],"exact":true})");
  const std::string junit = folder.Path("dome.xml");
  const ptz_test::RunResult dome =
      SimRun({"--unit", units + "/dome-30x.json", "--expect", expect, "--junit",
              junit, "--", shell});
  EXPECT_EQ(dome.exit_code, 0) << dome.err;
  EXPECT_NE(dome.err.find("exit 0; 5 calls; verify passed; 4.585 s simulated"),
            std::string::npos)
      << dome.err;
  EXPECT_NE(Read(junit).find("<property name=\"unit\" value=\"dome-30x\"/>"),
            std::string::npos)
      << Read(junit);

  // A driver slower to answer than ptzctl waits: the lamp goes on, the
  // caller gives up at its deadline on the run's clock.
  std::string slow = Read(units + "/default.json");
  slow.replace(slow.find("\"kpdLight\": 0"), 13, "\"kpdLight\": 60000");
  const std::string slow_file = folder.Write("slow.json", slow);
  // Answered late at once, and after a hold that the fault table adds.
  for (const char* hold : {"kpdPan=0", "kpdLight=10000"}) {
    SCOPED_TRACE(hold);
    const std::string slow_journal = folder.Path("slow.jsonl");
    const ptz_test::RunResult late =
        SimRun({"--unit", slow_file, "--delay", hold, "--journal", slow_journal,
                "--", "sh", "-c",
                "ptzctl -l 1; curl -sf \"$PTZ_SIM_HTTP/api/state\" | "
                "grep -o '\"light\":true'"});
    EXPECT_EQ(late.exit_code, 0) << late.err;
    EXPECT_EQ(late.out, "4: Deadline Exceeded\n\"light\":true\n");
    const std::vector<Json> late_calls = JsonLines(slow_journal);
    ASSERT_EQ(late_calls.size(), 1u);
    EXPECT_EQ(late_calls[0]["t"], ptz_protocol::kPtzctlDeadlineMs);
    EXPECT_EQ(late_calls[0]["code"], 4);
  }

  const std::string ours = folder.Path("ours.jsonl");
  const std::string shipped = folder.Path("shipped.jsonl");
  const ptz_test::RunResult plain = SimRun({"--journal", ours, "--", shell});
  const ptz_test::RunResult from_file = SimRun(
      {"--unit", units + "/default.json", "--journal", shipped, "--", shell});
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(from_file.exit_code, 0) << from_file.err;
  ExpectTourPose(ours);
  EXPECT_EQ(Read(shipped), Read(ours));
}

// The journal is every call, written as the simulator keeps it: what the
// history lets go of (a clear, or more calls than it keeps) stays in it.
TEST(PtzSimRun, TheJournalKeepsEveryCallTheHistoryLetsGo) {
  RunFolder folder;
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run = SimRun(
      {"--journal", journal, "--", "sh", "-c",
       "ptzctl -p 1 && curl -sf -X DELETE \"$PTZ_SIM_HTTP/api/calls\" && "
       "ptzctl -p 0"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  const std::vector<Json> calls = JsonLines(journal);
  ASSERT_EQ(calls.size(), 2u) << Read(journal);
  EXPECT_EQ(calls[0]["n"], 1);
  EXPECT_EQ(calls[0]["argument"], "posi");
  EXPECT_EQ(calls[1]["n"], 2);
  EXPECT_EQ(calls[1]["argument"], "stop");
}

// --expect takes what the verify takes: past 64 KiB, as a long message
// spelled out in JSON escapes makes a file.
TEST(PtzSimRun, AnExpectFileAsLongAsTheVerifyTakesIsRead) {
  RunFolder folder;
  const std::string expect = folder.Write(
      "expect.json", R"({"calls":[{"method":"pan","argument":"posi"}])" +
                         std::string(100 * 1024, ' ') + "}");
  const ptz_test::RunResult run =
      SimRun({"--expect", expect, "--", "ptzctl", "-p", "1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.err.find("verify passed"), std::string::npos) << run.err;
}

TEST(PtzSimRun, EightRunsSideBySideEachKeepTheirOwnCalls) {
  RunFolder folder;
  const std::string tour = folder.Write("tour.sh", kShellTour, 0755);
  const std::string expect = folder.Write("expect.json", kExpect);
  constexpr int kRuns = 8;
  std::vector<std::unique_ptr<Subprocess>> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(std::make_unique<Subprocess>());
    ASSERT_TRUE(runs.back()->Start(
        ptz_test::SimPath(),
        {"ptz-sim", "run", "--expect", expect, "--journal",
         folder.Path(std::to_string(i) + ".jsonl"), "--", tour},
        PtzctlOnPath()));
  }
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    ASSERT_TRUE(runs[i]->Wait(60s));
    EXPECT_EQ(runs[i]->exit_code(), 0) << runs[i]->err();
    ExpectTourPose(folder.Path(std::to_string(i) + ".jsonl"));
  }
}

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

// A program printing the descriptors it holds past 0, 1 and 2.
constexpr char kOpenDescriptors[] =
    "import os\n"
    "def held(fd):\n"
    "    try:\n"
    "        os.fstat(fd)\n"
    "        return True\n"
    "    except OSError:\n"
    "        return False\n"
    "print([fd for fd in range(3, 4096) if held(fd)])\n";

// What a program started as the run is holds of what this test inherited:
// the run's command is to hold the same.
std::string DescriptorsGiven() {
  Subprocess plain;
  if (!plain.Start("/usr/bin/python3", {"python3", "-c", kOpenDescriptors}) ||
      !plain.Wait(30s)) {
    return "python3 did not run";
  }
  return plain.out();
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

// Each process whose command line holds `marker`, and each child of `pid`.
std::vector<pid_t> ProcessesOf(pid_t pid, const std::string& marker) {
  std::vector<pid_t> found;
  std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  while (dirent* entry = readdir(proc.get())) {
    const pid_t candidate = std::atoi(entry->d_name);
    if (candidate <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(candidate) + "/stat");
    if (!stat) continue;
    std::string text((std::istreambuf_iterator<char>(stat)),
                     std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || text.size() < close + 2) continue;
    std::istringstream rest(text.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    std::string cmdline =
        Read("/proc/" + std::to_string(candidate) + "/cmdline");
    if (state != 'Z' &&
        (parent == pid || cmdline.find(marker) != std::string::npos)) {
      found.push_back(candidate);
    }
  }
  return found;
}

bool Alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)),
                   std::istreambuf_iterator<char>());
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && text.size() > close + 2 &&
         text[close + 2] != 'Z';
}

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
                 stalls ? "touch \"$0\"; ptzctl -p 1; kill -STOP $(curl -sS "
                          "\"$PTZ_SIM_HTTP/api/health\" | jq .pid); echo ready"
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

// However a run ends, nothing of it is left: kill -9 of the runner ends
// every process it started, and the run's clock (in memory) leaves no
// file in TMPDIR.
TEST(PtzSimRun, SigkillOfTheRunnerLeavesNoProcessAndNoFile) {
  const struct {
    const char* name;
    std::vector<std::string> clock;
  } cases[] = {
      {"a real clock", {"--clock", "real"}},
      {"a manual clock", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder tmp;
    const std::string marker = "ptz-run-marker-" + std::to_string(getpid());
    // A wait for what never comes, on either clock.
    const std::string waiter =
        "python3 -c 'import os; r, w = os.pipe(); os.read(r, 1)' " + marker;
    std::vector<std::string> argv = {"ptz-sim", "run"};
    argv.insert(argv.end(), c.clock.begin(), c.clock.end());
    argv.insert(argv.end(),
                {"--", "sh", "-c", waiter + " & " + waiter + " & wait"});
    Subprocess run;
    ASSERT_TRUE(
        run.Start(ptz_test::SimPath(), argv, {"TMPDIR=" + tmp.Path("")}));
    // The simulator, the namespace's first process, the shell, and the two
    // waiters (one an orphan once the shell is gone).
    std::vector<pid_t> started;
    for (int i = 0; i < 200 && started.size() < 5; ++i) {
      std::this_thread::sleep_for(50ms);
      started = ProcessesOf(run.pid(), marker);
    }
    ASSERT_GE(started.size(), 5u) << run.err();
    run.Signal(SIGKILL);
    ASSERT_TRUE(run.Wait(10s));
    std::vector<pid_t> alive = started;
    for (int i = 0; i < 100 && !alive.empty(); ++i) {
      std::this_thread::sleep_for(50ms);
      alive.clear();
      for (pid_t pid : started) {
        if (Alive(pid)) alive.push_back(pid);
      }
    }
    EXPECT_TRUE(alive.empty()) << alive.size() << " of " << started.size()
                               << " processes outlived the runner";
    std::vector<std::string> left;
    for (const auto& entry :
         std::filesystem::directory_iterator(tmp.Path(""))) {
      left.push_back(entry.path().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

TEST(PtzSimRun, WatchServesTheRunOnTheMachinesLoopback) {
  Subprocess run;
  ASSERT_TRUE(
      run.Start(ptz_test::SimPath(),
                {"ptz-sim", "run", "--watch", "0", "--clock", "real", "--",
                 "python3", "-c", "import time; time.sleep(60)"}));
  ASSERT_TRUE(run.WaitForOutput("watch this run at http://localhost:", 10s))
      << run.err();
  std::smatch port;
  ASSERT_TRUE(run.WaitForOutput("\n", 10s)) << run.err();
  const std::string err = run.err();
  ASSERT_TRUE(std::regex_search(
      err, port, std::regex("localhost:([0-9]+)/\\?token=([0-9a-f]{32})\n")))
      << err;
  const std::string token = port[2];
  httplib::Client http("127.0.0.1", std::stoi(port[1]));
  http.set_read_timeout(10s);
  // Any local user reaches the port: without the token, nothing.
  httplib::Result refused = http.Get("/api/health");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  // The URL's page keeps the token in a cookie for what it asks next.
  httplib::Result page = http.Get("/?token=" + token);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Set-Cookie"),
            "ptz_watch=" + token + "; Path=/; HttpOnly; SameSite=Strict");
  const httplib::Headers kept = {{"Cookie", "ptz_watch=" + token}};
  httplib::Result health = http.Get("/api/health", kept);
  ASSERT_TRUE(health && health->status == 200);
  EXPECT_EQ(Json::parse(health->body)["http_port"], 48058) << health->body;
  // Its own page may change it, from the watching port's origin.
  httplib::Headers from_page = kept;
  from_page.emplace("Origin", "http://localhost:" + port[1].str());
  const httplib::Result reset =
      http.Post("/api/reset", from_page, "{}", "application/json");
  ASSERT_TRUE(reset);
  EXPECT_EQ(reset->status, 200) << reset->body;
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait(10s));
  EXPECT_EQ(run.exit_code(), 143) << run.err();
}

bool CanRunAs(uid_t uid, const std::string& path) {
  const std::string command = "setpriv --reuid " + std::to_string(uid) +
                              " --regid " + std::to_string(uid) +
                              " --clear-groups test -x '" + path + "'";
  return std::system(command.c_str()) == 0;
}

TEST(PtzSimRun, RunsForAnUnprivilegedUser) {
  constexpr uid_t kNobody = 65534;
  std::vector<std::string> launcher;
  if (geteuid() == 0) {
    if (!CanRunAs(kNobody, ptz_test::SimPath())) {
      GTEST_SKIP() << "nobody cannot run " << ptz_test::SimPath()
                   << " where it is built";
    }
    launcher = {"setpriv", "--reuid", "65534",
                "--regid", "65534",   "--clear-groups"};
  }
  RunFolder folder;
  const std::string tour = folder.Write("tour.sh", kShellTour, 0755);
  const std::string expect = folder.Write("expect.json", kExpect);
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run =
      SimRun({"--expect", expect, "--journal", journal, "--", tour}, launcher);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectTourPose(journal);
}

TEST(PtzSimRun, RefusedNamespacesAreSaidInOneLine) {
  const ptz_test::RunResult run =
      SimRun({"--", "true"}, {ptz_test::EnvOr("PTZ_DENY_NAMESPACES", "")});
  EXPECT_EQ(run.exit_code, 125) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  for (const char* fix :
       {"root or with sudo", "user namespaces", "--shared-host"}) {
    EXPECT_NE(run.err.find(fix), std::string::npos) << run.err;
  }
}

// The time library in a program of its own: each way to sleep moves the
// clock on exactly, each way to read the time reads it, in no real time.
TEST(PtzSimTime, EachSleepMovesTheClockAndEachReadSeesIt) {
  const char* sleeps[] = {"nanosleep",
                          "clock_nanosleep",
                          "clock_nanosleep_abs",
                          "clock_nanosleep_abs_late",
                          "usleep",
                          "sleep",
                          "select",
                          "poll",
                          "ppoll"};
  const std::string probe = ptz_test::EnvOr("PTZ_TIME_PROBE", "");
  for (const char* how : sleeps) {
    SCOPED_TRACE(how);
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun({"--", probe, how, "60000"});
    // A minute slept for real would show here; the bound is loose.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // A sleep to a deadline moves the clock by the minute less the real
    // time the program took to ask, which load stretches: never more than
    // the minute, and enough for the deadline to come (the probe checks
    // that it did). Any other sleep moves it exactly its minute.
    if (run.out.find("late_ns=") != std::string::npos) {
      std::smatch simulated;
      ASSERT_TRUE(std::regex_search(
          run.err, simulated, std::regex("([0-9]+)\\.([0-9]{3}) s simulated")))
          << run.err;
      const long long moved_ms =
          std::stoll(simulated[1]) * 1000 + std::stoll(simulated[2]);
      EXPECT_LE(moved_ms, 60000) << run.out << run.err;
    } else {
      EXPECT_NE(run.err.find("60.000 s simulated"), std::string::npos)
          << run.err;
    }
    std::smatch moved;
    for (const char* clock :
         {"monotonic", "realtime", "boottime", "gettimeofday", "time"}) {
      ASSERT_TRUE(std::regex_search(
          run.out, moved, std::regex(std::string(clock) + "=([0-9]+)")))
          << run.out;
      EXPECT_GE(std::stol(moved[1]), 60000) << clock;
      EXPECT_LT(std::stol(moved[1]), 62000) << clock;
    }
  }
}

// A run's clocks start on a whole second, so that a program working in
// floating seconds (Python's event loop rounds its timeouts up) rounds the
// same on every run: a start's fraction of a second would differ each time.
TEST(PtzSimTime, ARunsClocksStartOnAWholeSecond) {
  const ptz_test::RunResult run =
      SimRun({"--", "python3", "-c",
              "import time\n"
              "clocks = (time.CLOCK_REALTIME, time.CLOCK_MONOTONIC,\n"
              "          time.CLOCK_BOOTTIME)\n"
              "def fractions():\n"
              "    return [time.clock_gettime_ns(c) % 10**9 for c in clocks]\n"
              "print(*fractions()); time.sleep(0.02); print(*fractions())\n"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "0 0 0\n20000000 20000000 20000000\n");
}

TEST(PtzSimTime, PythonSleepsAndItsChildReadsTheSameTime) {
  // The parent sleeps an hour; a child started after reads its own clocks:
  // they are an hour on, as the parent's are.
  const ptz_test::RunResult run =
      SimRun({"--", "python3", "-c",
              "import subprocess, time\n"
              "real = time.time(); time.sleep(3600)\n"
              "child = float(subprocess.check_output(['python3', '-c',\n"
              "    'import time; print(time.time())']))\n"
              "print(round(time.time() - real), round(child - real))\n"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, "3600 3600\n");
  EXPECT_NE(run.err.find("3600.000 s simulated"), std::string::npos) << run.err;
}

TEST(PtzSimTime, ASleepItCannotCarryOutEndsTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* said;
  };
  const std::string library = ptz_test::EnvOr("PTZ_SIM_TIME_LIB", "");
  const std::string sleeper = "import time; time.sleep(5); print('slept')";
  const Case cases[] = {
      {"the clock is real",
       {"--clock", "real", "--", "env", "LD_PRELOAD=" + library, "python3",
        "-c", sleeper},
       "no run's clock: run the program with ptz-sim run"},
      {"the simulator goes before the sleep",
       {"--", "python3", "-c",
        "import subprocess, time\n"
        "subprocess.run(['sh', '-c', 'kill -9 $(curl -s \"$PTZ_SIM_HTTP/"
        "api/health\" | jq .pid)'])\n"
        "time.sleep(5); print('slept')\n"},
       "the simulator has gone: its clock will not move again"},
      {"the simulator has gone before the program starts",
       {"--", "sh", "-c",
        "kill -9 $(curl -s \"$PTZ_SIM_HTTP/api/health\" | jq .pid); "
        "exec python3 -c \"$0\"",
        sleeper},
       "the simulator has gone: nobody hands out the run's clock"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun(c.args);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(run.exit_code, 125) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(std::string("ptz-sim time: ") + c.said),
              std::string::npos)
        << run.err;
  }
}

// What programs do that the time library must survive, each in a run of
// its own: the sleep is simulated still, or said, never real and never a
// crash or a hang.
TEST(PtzSimTime, WhatProgramsDoIsSurvived) {
  RunFolder folder;
  // ptz-sim and its tools installed where LD_PRELOAD and PATH would split.
  namespace fs = std::filesystem;
  const fs::path built = Folder(ptz_test::SimPath());
  const fs::path odd = folder.Path("tools with a space:and a colon");
  fs::create_directories(odd);
  for (const char* part : {"ptz-sim", "libptz-sim-time.so", "virtual-time"}) {
    fs::copy(built / part, odd / part, fs::copy_options::recursive);
  }
  const std::string probe = ptz_test::EnvOr("PTZ_TIME_PROBE", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string sim;
    const char* out;
    const char* said;  // on stderr
  };
  const Case cases[] = {
      {"gettimeofday(NULL, &tz) asks for the zone alone",
       {"--", probe, "gettimeofday_null"},
       ptz_test::SimPath(),
       "gettimeofday(NULL)=0\n",
       "0.000 s simulated"},
      {"a sleep of 2^62 s waits, past the clock's range",
       {"--", probe, "sleep_past_the_clock"},
       ptz_test::SimPath(),
       "still sleeping\n",
       "ptz-sim time: a sleep past the clock's hundred years waits until the "
       "run ends"},
      {"fork() while another thread makes its first sleep, 100 times",
       {"--", "sh", "-c",
        "for i in $(seq 100); do \"$0\" fork_during_first_sleep || exit 1; "
        "done",
        probe},
       ptz_test::SimPath(),
       "",
       "exit 0; 0 calls (none reached the simulator); 0.100 s simulated"},
      {"a sleep whose nanoseconds carry into the next second",
       {"--", "python3", "-c",
        "import time\n"
        "for _ in range(4):\n"
        "    t = time.monotonic(); time.sleep(1.5)\n"
        "    print(round(time.monotonic() - t, 6))\n"},
       ptz_test::SimPath(),
       "1.5\n1.5\n1.5\n1.5\n",
       "exit 0; 0 calls (none reached the simulator); 6.000 s simulated"},
      {"sub-millisecond sleeps add up: 1,000 usleep(900)",
       {"--", "python3", "-c",
        "import ctypes\n"
        "libc = ctypes.CDLL(None)\n"
        "for _ in range(1000): libc.usleep(900)\n"},
       ptz_test::SimPath(),
       "",
       "exit 0; 0 calls (none reached the simulator); 0.900 s simulated"},
      {"installed in a folder with a space and a colon",
       {"--", "python3", "-c", "import time; time.sleep(60)"},
       (odd / "ptz-sim").string(),
       "",
       "exit 0; 0 calls (none reached the simulator); 60.000 s simulated"},
      {"a ptz-sim started inside the run keeps its own clock",
       {"--", "bash", "-c",
        "exec 3< <(\"$PTZ_SIM\" --port 0 --http-port 0 --quiet --ready-fd 4 "
        "4>&1 >/dev/null 2>&1)\n"
        "read -r ready <&3 && port=$(echo \"$ready\" | jq .http_port)\n"
        "sleep 100\n"
        "t=$(curl -s \"localhost:$port/api/state\" | jq .t)\n"
        "[ \"$t\" -lt 50000 ] && echo its own clock || echo moved to $t\n"},
       ptz_test::SimPath(),
       "its own clock\n",
       "100.000 s simulated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ptz_test::RunResult run = SimRun(c.args, {}, c.sim);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.out) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
  }
}

// The ordinary ways scripts wait, side by side: each run's journal is the
// device's, where every call happens when the script's own time says. A
// call is "METHOD ARGUMENT T", with " CODE" when it failed. A row's
// `slack_ms` is what a parent's first poll for a child can add (Python's
// wait for a subprocess polls, and its first poll may come before or after
// the child's end).
TEST(PtzSimConcurrency, TheDevicesJournalEveryRun) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> calls;
    std::int64_t slack_ms;
  };
  const std::string python = "/usr/bin/python3";
  const Case cases[] = {
      {"a shell background job and wait",
       {"--", "sh", "-c",
        "(sleep 2; ptzctl -p 0) & ptzctl -p 1 -t 1; sleep 1.5; ptzctl -t 0; "
        "wait"},
       {"kpdPan posi 0", "kpdTilt posi 0", "kpdTilt stop 1500",
        "kpdPan stop 2000"},
       0},
      {"a pipeline's sleeps side by side",
       {"--", "sh", "-c", "ptzctl -p 1; sleep 1 | sleep 2; ptzctl -p 0"},
       {"kpdPan posi 0", "kpdPan stop 2000"},
       0},
      {"Python threads",
       {"--", python, "-c",
        "import subprocess, threading, time\n"
        "def lamp():\n"
        "    for a in (1, 0, 1):\n"
        "        time.sleep(0.7); subprocess.run(['ptzctl', '-l', str(a)])\n"
        "t = threading.Thread(target=lamp); t.start()\n"
        "for d in (1, 0):\n"
        "    subprocess.run(['ptzctl', '-p', str(d)]); time.sleep(1)\n"
        "t.join()\n"},
       {"kpdPan posi 0", "kpdLight on 700", "kpdPan stop 1000",
        "kpdLight off 1400", "kpdLight on 2100"},
       0},
      {"Python's Event.wait, queue.get and threading.Timer with timeouts",
       {"--", python, "-c",
        "import queue, subprocess, threading\n"
        "def lamp():\n"
        "    subprocess.run(['ptzctl', '-l', '1'])\n"
        "    threading.Event().wait(2)\n"
        "    subprocess.run(['ptzctl', '-l', '0'])\n"
        "    try:\n"
        "        queue.Queue().get(timeout=1.5)\n"
        "    except queue.Empty:\n"
        "        subprocess.run(['ptzctl', '-l', '1'])\n"
        "t = threading.Thread(target=lamp); t.start()\n"
        "threading.Timer(1.0, lambda: subprocess.run(['ptzctl', '-p', '1']))"
        ".start()\n"
        "t.join(10)\n"
        "subprocess.run(['ptzctl', '-p', '0'])\n"},
       {"kpdLight on 0", "kpdPan posi 1000", "kpdLight off 2000",
        "kpdLight on 3500", "kpdPan stop 3500"},
       0},
      {"subprocess.run with a timeout",
       {"--", python, "-c",
        "import subprocess, time\n"
        "subprocess.run(['ptzctl', '-p', '1'], timeout=10)\n"
        "time.sleep(1)\n"
        "subprocess.run(['ptzctl', '-p', '0'], timeout=10)\n"},
       {"kpdPan posi 0", "kpdPan stop 1000"},
       1},
      {"asyncio: gather and wait_for",
       {"--", python, "-c",
        "import asyncio\n"
        "async def call(*a):\n"
        "    p = await asyncio.create_subprocess_exec('ptzctl', *a)\n"
        "    await p.wait()\n"
        "async def pan():\n"
        "    await call('-p', '1'); await asyncio.sleep(1.5)\n"
        "    await call('-p', '0')\n"
        "async def lamp():\n"
        "    await asyncio.sleep(0.5); await call('-l', '1')\n"
        "    try:\n"
        "        await asyncio.wait_for(asyncio.sleep(10), timeout=2)\n"
        "    except asyncio.TimeoutError:\n"
        "        await call('-l', '0')\n"
        "async def main():\n"
        "    await asyncio.gather(pan(), lamp())\n"
        "asyncio.run(main())\n"},
       {"kpdPan posi 0", "kpdLight on 500", "kpdPan stop 1500",
        "kpdLight off 2500"},
       0},
      {"waits on a pipe with a timeout: the data first, then the timeout",
       {"--", python, "-c",
        "import os, select, subprocess, time\n"
        "r, w = os.pipe()\n"
        "if os.fork() == 0:\n"
        "    time.sleep(0.5); os.write(w, b'x'); os._exit(0)\n"
        "select.select([r], [], [], 2); os.read(r, 1)\n"
        "subprocess.run(['ptzctl', '-p', '1'])\n"
        "select.poll().poll(1500)\n"
        "subprocess.run(['ptzctl', '-p', '0'])\n"},
       {"kpdPan posi 500", "kpdPan stop 2000"},
       0},
      {"a caller's timeout before a held call's end: cancelled then",
       {"--delay", "light=60000", "--", python, "-c",
        "import subprocess\n"
        "try:\n"
        "    subprocess.run(['ptzctl', '-l', '1'], timeout=10)\n"
        "except subprocess.TimeoutExpired:\n"
        "    pass\n"},
       {"kpdLight on 10000 1"},
       0},
      {"ptzctl's own deadline against a held call, side by side with a sleep",
       {"--delay", "light=60000", "--", "sh", "-c",
        "ptzctl -l 1 & sleep 40; ptzctl -p 1; wait"},
       {"kpdLight on 30000 4", "kpdPan posi 40000"},
       0},
      {"coreutils timeout ends its command at its time",
       {"--", "sh", "-c",
        "ptzctl -p 1; timeout 2 sleep 10; [ $? = 124 ] && ptzctl -p 0"},
       {"kpdPan posi 0", "kpdPan stop 2000"},
       0},
      {"Python's alarm and interval timer",
       {"--", python, "-c",
        "import signal, subprocess\n"
        "calls = iter([['-p', '1'], ['-t', '1'], ['-t', '0']])\n"
        "signal.signal(signal.SIGALRM,\n"
        "              lambda *_: subprocess.run(['ptzctl', *next(calls)]))\n"
        "signal.alarm(3); signal.pause()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0.5, 0.25)\n"
        "signal.pause(); signal.pause()\n"
        "signal.setitimer(signal.ITIMER_REAL, 0)\n"},
       {"kpdPan posi 3000", "kpdTilt posi 3500", "kpdTilt stop 3750"},
       0},
      {"a C program's condition variable, POSIX timer and timer descriptor",
       {"--", "sh", "-c",
        "\"$0\" timers | while read -r event; do case $event in\n"
        "  cond) ptzctl -l 1;; timer) ptzctl -t 1;; timerfd) ptzctl -p 1;;\n"
        "esac; done",
        ptz_test::EnvOr("PTZ_TIME_PROBE", "")},
       {"kpdLight on 700", "kpdPan posi 1000", "kpdTilt posi 1200",
        "kpdPan posi 1500", "kpdPan posi 2000"},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunFolder folder;
    const std::string journal = folder.Path("journal.jsonl");
    std::vector<std::string> args = {"--journal", journal};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ptz_test::RunResult run = SimRun(args);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const std::vector<Json> kept = JsonLines(journal);
    ASSERT_EQ(kept.size(), c.calls.size()) << Read(journal);
    for (std::size_t i = 0; i < kept.size(); ++i) {
      SCOPED_TRACE(c.calls[i]);
      std::istringstream expected(c.calls[i]);
      std::string method, argument;
      std::int64_t t = 0;
      int code = 0;
      expected >> method >> argument >> t >> code;
      EXPECT_EQ(kept[i]["method"], method) << kept[i];
      EXPECT_EQ(kept[i]["argument"], argument) << kept[i];
      EXPECT_GE(kept[i]["t"].get<std::int64_t>(), t) << kept[i];
      EXPECT_LE(kept[i]["t"].get<std::int64_t>(), t + c.slack_ms) << kept[i];
      EXPECT_EQ(kept[i].value("code", 0), code) << kept[i];
    }
  }
}

// A run that stands still for seconds of real time says why in one line,
// and goes on: a process working while a sleep is due (named), or every
// process waiting with nothing due (a read of a FIFO nobody writes, until
// this test writes it).
TEST(PtzSimConcurrency, AStandstillIsSaidInOneLineAndTheRunGoesOn) {
  RunFolder folder;
  const std::string fifo = folder.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string script;
    bool write_fifo;  // once the line has come
    const char* says;
    const char* names;
  } cases[] = {
      {"a process works while a sleep is due",
       "sleep 1 & python3 -c 'import time\n"
       "while time.process_time() < 4: pass'; wait",
       false,
       "s of real time without waiting on the clock, which waits for it "
       "before it moves on to 1.000 s\n",
       " (python3) has gone on for 3"},
      {"every process waits and nothing is due",
       "read -r line < " + fifo + "; ptzctl -p 1", true,
       "every process of the run waits and no time is due: ",
       " (sh); the run waits on, as the device would\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Subprocess run;
    ASSERT_TRUE(
        run.Start(ptz_test::SimPath(),
                  {ptz_test::SimPath(), "run", "--", "sh", "-c", c.script},
                  PtzctlOnPath()));
    ASSERT_TRUE(run.WaitForOutput(c.names, 20s)) << run.err();
    if (c.write_fifo) {
      std::ofstream(fifo) << "go\n";
    }
    ASSERT_TRUE(run.Wait(30s)) << run.err();
    EXPECT_EQ(run.exit_code(), 0) << run.err();
    const std::string err = run.err();
    const std::size_t at = err.find(c.says);
    ASSERT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(c.says, at + 1), std::string::npos) << "said twice";
    const std::size_t line = err.rfind('\n', at);
    EXPECT_EQ(
        err.compare(line == std::string::npos ? 0 : line + 1, 9, "ptz-sim: "),
        0)
        << err;
  }
}

// A held call on a manual clock: the clock moves on by the hold, or by the
// caller's 30 s when the hold reaches it, and ptzctl prints what it prints
// against a real hung service; in milliseconds of wall time.
TEST(PtzSimHold, AHoldPlaysOutInSimulatedTime) {
  struct Case {
    const char* name;
    std::vector<std::string> delays;
    const char* script;
    const char* printed;
    const char* methods;  // of the calls, in the order answered
    int code;             // each call's, 0 for none
    // When each call was answered, less up to `tolerance_ms`: a call held
    // at once with another answered after both holds. ptzctl's 30 s are
    // exact, whatever its own start took of them in real time.
    std::vector<std::int64_t> t;
    std::int64_t tolerance_ms;
    int pan_motion;  // the unit after the last call
    bool light;
  };
  const Case cases[] = {
      {"a hung lamp driver, past ptzctl's deadline",
       {"--delay", "light=60000"},
       "ptzctl -l 1",
       "4: Deadline Exceeded\n",
       "kpdLight",
       4,
       {30000},
       0,
       0,
       false},
      {"a hold of exactly the deadline",
       {"--delay", "light=30000"},
       "ptzctl -l 1",
       "4: Deadline Exceeded\n",
       "kpdLight",
       4,
       {30000},
       0,
       0,
       false},
      {"a hold within it: carried out after the hold",
       {"--delay", "pan=2000"},
       "ptzctl -p 1",
       "",
       "kpdPan",
       0,
       {2000},
       0,
       1,
       false},
      {"two held at once share the time they are held",
       {"--delay", "pan=1000", "--delay", "light=1000"},
       "ptzctl -p 1 & ptzctl -l 1 & wait",
       "",
       "",
       0,
       {1000, 1000},
       0,
       1,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.delays;
    args.insert(args.end(),
                {"--", "sh", "-c",
                 std::string(c.script) +
                     "; curl -s \"$PTZ_SIM_HTTP/api/calls\" >&2; echo >&2"});
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun(args);
    // 30 s held for real would show here; the bound is loose.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, c.printed);
    const std::size_t at = run.err.find("{\"calls\"");
    ASSERT_NE(at, std::string::npos) << run.err;
    const Json calls =
        Json::parse(run.err.substr(at, run.err.find('\n', at) - at), nullptr,
                    false)["calls"];
    ASSERT_EQ(calls.size(), c.t.size()) << run.err;
    std::string methods;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      methods += calls[i]["method"].get<std::string>();
      EXPECT_EQ(calls[i].value("code", 0), c.code) << calls[i];
      EXPECT_LE(calls[i]["t"].get<std::int64_t>(), c.t[i]) << calls[i];
      EXPECT_GE(calls[i]["t"].get<std::int64_t>(), c.t[i] - c.tolerance_ms)
          << calls[i];
    }
    // Calls held at once are answered in either order.
    if (*c.methods != '\0') {
      EXPECT_EQ(methods, c.methods);
    }
    EXPECT_EQ(calls.back()["unit"]["motion"]["pan"], c.pan_motion) << run.err;
    EXPECT_EQ(calls.back()["unit"]["light"], c.light) << run.err;
  }
}

// The service going down and coming back mid-tour, on a manual clock: a
// call while it is down prints gRPC's own line, the script's sleep brings it
// back exactly when its time says, the unit kept or homed, and the journal
// and a verify place the service's changes among the calls.
TEST(PtzSimService, ARestartPlaysOutInSimulatedTime) {
  struct Case {
    const char* name;
    const char* script;  // after "ptzctl -p 1 -l 1" at t 0
    int refused;         // ptzctl runs that print the connection refused
    const char* expect;  // the verify of the whole run, exact
  };
  const std::string restart =
      "curl -sf -H 'Content-Type: application/json' -X POST "
      "\"$PTZ_SIM_HTTP/api/service/restart\" -d ";
  const std::string put =
      "curl -sf -H 'Content-Type: application/json' -X PUT "
      "\"$PTZ_SIM_HTTP/api/service\" -d ";
  const std::string kept = restart + R"('{"down_ms":2000}')";
  const std::string homed = restart + R"('{"down_ms":2000,"home":true}')";
  const std::string no_time = restart + R"('{"down_ms":0}')";
  const std::string down = put + R"('{"serving":false}')";
  const std::string up = put + R"('{"serving":true}')";
  const Case cases[] = {
      {"back on the dot, the unit kept",
       "KEPT; ptzctl -p 0; sleep 1.999; ptzctl -p 0; sleep 0.001; ptzctl -p 0",
       2,
       R"({"calls":[{"method":"pan"},{"method":"light"},)"
       R"({"event":"down","t":0},{"event":"up","t":2000},)"
       R"({"method":"pan","argument":"stop","t":2000,)"
       R"("unit":{"pan":120,"light":true,"motion":{"pan":0}}}],"exact":true})"},
      {"homed as a restarted driver leaves it", "HOMED; sleep 2; ptzctl -p 0",
       0,
       R"({"calls":[{"method":"pan"},{"method":"light"},)"
       R"({"event":"down","t":0},{"event":"up","t":2000},)"
       R"({"method":"pan","argument":"stop","t":2000,)"
       R"("unit":{"pan":0,"light":false,"motion":{"pan":0}}}],"exact":true})"},
      {"a restart of no time: down and back at once", "NOTIME; ptzctl -p 0", 0,
       R"({"calls":[{"method":"pan"},{"method":"light"},)"
       R"({"event":"down","t":0},{"event":"up","t":0},)"
       R"({"method":"pan","argument":"stop","t":0}],"exact":true})"},
      {"down until put up", "DOWN; sleep 1; ptzctl -p 0; UP; ptzctl -p 0", 1,
       R"({"calls":[{"method":"pan"},{"method":"light"},)"
       R"({"event":"down","t":0},{"event":"up","t":1000},)"
       R"({"method":"pan","argument":"stop","t":1000,)"
       R"("unit":{"pan":60,"light":true}}],"exact":true})"},
  };
  RunFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = std::string("set -e; ptzctl -p 1 -l 1; ") + c.script;
    for (const auto& [word, command] :
         {std::pair<std::string, std::string>{"KEPT", kept},
          {"HOMED", homed},
          {"NOTIME", no_time},
          {"DOWN", down},
          {"UP", up}}) {
      const std::size_t at = script.find(word);
      if (at != std::string::npos) {
        script.replace(at, word.size(), command + " >/dev/null");
      }
    }
    // A refused ptzctl exits 1: the script goes on past it.
    for (std::size_t at = 0;
         (at = script.find("ptzctl -p 0", at)) != std::string::npos; at += 1) {
      script.insert(at + 11, " || true");
    }
    const std::string expect = folder.Write("expect.json", c.expect);
    const std::string journal = folder.Path("journal.jsonl");
    const auto started = std::chrono::steady_clock::now();
    const ptz_test::RunResult run = SimRun(
        {"--expect", expect, "--journal", journal, "--", "sh", "-c", script});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
    EXPECT_EQ(run.exit_code, 0) << run.err << Read(journal);
    std::istringstream printed(run.out);
    int refused = 0;
    for (std::string line; std::getline(printed, line); ++refused) {
      EXPECT_EQ(line.rfind("14: failed to connect to all addresses", 0), 0u)
          << line;
    }
    EXPECT_EQ(refused, c.refused) << run.out;
  }
}

// Restarts set from outside the script, on the command line: a fault entry
// takes the service down as the call it matches comes, which ends as the
// calls in flight do, and the next call finds it down; one set for a time
// takes it down then. The verify places both, exactly, on every run.
TEST(PtzSimService, RestartsAreSetFromOutsideTheScript) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;  // with FAULTS for the file below
    const char* faults;
    const char* printed;  // ptzctl's lines: C cancelled, R refused
    const char* expect;
  };
  const char* const kTour =
      "for i in 1 2 3 4 5 6; do ptzctl -p 1 -t 1 || true; sleep 1; done; "
      "ptzctl -z 1";
  const Case cases[] = {
      {"the fifth pan takes it down, homed",
       {"--faults", "FAULTS"},
       R"({"pan":{"down_ms":2000,"home":true,"after":4,"times":1}})",
       "CRRR",
       R"({"calls":[{"method":"pan","t":0},{"method":"tilt"},)"
       R"({"method":"pan"},{"method":"tilt"},{"method":"pan"},)"
       R"({"method":"tilt"},{"method":"pan"},{"method":"tilt"},)"
       R"({"method":"pan","t":4000,"ok":false,"code":14,)"
       R"("message":"Cancelling all calls"},)"
       R"({"event":"down","t":4000},{"event":"up","t":6000},)"
       R"({"method":"zoom","t":6000,"unit":{"pan":0,"tilt":0,)"
       R"("motion":{"pan":0,"tilt":0}}}],"exact":true})"},
      {"at a time, between calls, the unit kept",
       {"--restart-at", "2500:1000"},
       "",
       "RR",
       R"({"calls":[{"method":"pan","t":0},{"method":"tilt"},)"
       R"({"method":"pan"},{"method":"tilt"},{"method":"pan"},)"
       R"({"method":"tilt","t":2000},)"
       R"({"event":"down","t":2500},{"event":"up","t":3500},)"
       R"({"method":"pan","t":4000},{"method":"tilt"},)"
       R"({"method":"pan","t":5000},{"method":"tilt"},)"
       R"({"method":"zoom","t":6000,"unit":{"pan":170,"tilt":90}}],)"
       R"("exact":true})"},
  };
  RunFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string faults = folder.Write("faults.json", c.faults);
    const std::string expect = folder.Write("expect.json", c.expect);
    std::vector<std::string> args;
    for (const std::string& flag : c.flags) {
      args.push_back(flag == "FAULTS" ? faults : flag);
    }
    for (const char* more :
         {"--expect", expect.c_str(), "--", "sh", "-c", kTour}) {
      args.emplace_back(more);
    }
    const ptz_test::RunResult run = SimRun(args);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    std::istringstream lines(run.out);
    std::string printed;
    for (std::string line; std::getline(lines, line);) {
      printed += line == "14: Cancelling all calls" ? "C"
                 : line.rfind("14: failed to connect to all addresses", 0) == 0
                     ? "R"
                     : "?";
    }
    EXPECT_EQ(printed, c.printed) << run.out;
  }
}

// On a real clock a call held when the service goes down ends as gRPC ends
// it, with the runtime's own words, and is not carried out; the next call,
// once it is back, is.
TEST(PtzSimService, ACallInFlightEndsAsGrpcEndsIt) {
  RunFolder folder;
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run = SimRun(
      {"--clock", "real", "--delay", "pan=5000", "--journal", journal, "--",
       "sh", "-c",
       "ptzctl -p 1 & sleep 0.5; curl -sf -H 'Content-Type: "
       "application/json' -X POST \"$PTZ_SIM_HTTP/api/service/restart\" -d "
       "'{\"down_ms\":100}' >/dev/null; wait; sleep 0.3; ptzctl -t 1"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  // One line, gRPC's: nothing of ours, such as "not carried out".
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
  EXPECT_TRUE(run.out.rfind("14: ", 0) == 0 || run.out.rfind("1: ", 0) == 0)
      << run.out;
  EXPECT_EQ(run.out.find("carried"), std::string::npos) << run.out;
  const std::vector<Json> kept = JsonLines(journal);
  ASSERT_EQ(kept.size(), 4u) << Read(journal);
  EXPECT_EQ(kept[0]["method"], "kpdPan");
  EXPECT_EQ(kept[0]["ok"], false);
  EXPECT_EQ(kept[0]["unit"]["motion"]["pan"], 0);
  EXPECT_EQ(kept[1]["event"], "down");
  EXPECT_EQ(kept[2]["event"], "up");
  EXPECT_EQ(kept[3]["method"], "kpdTilt");
  EXPECT_EQ(kept[3]["ok"], true);
}

// A stop while the service is down stops ptz-sim as usual.
TEST(PtzSimService, SigtermWhileDownStopsAsUsual) {
  Subprocess sim;
  const int port = ptz_test::StartSim(sim, {"--port", "0", "--http-port", "0"});
  ASSERT_GT(port, 0) << sim.err();
  const int http_port = ptz_test::ControlPort(sim.err());
  ASSERT_GT(http_port, 0) << sim.err();
  httplib::Client client("127.0.0.1", http_port);
  client.set_read_timeout(10, 0);
  const auto res =
      client.Put("/api/service", R"({"serving":false})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"serving":false,"back_at":null,"restarts":[]})");
  // Refused: nothing listens on the service's port.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0);
  close(fd);
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
  EXPECT_NE(sim.err().find("stopped after 0 commands"), std::string::npos)
      << sim.err();
}

// Several faults for one method, set in one request: the lamp fails twice
// while every lamp-off is refused, and then the lamp driver hangs once, past
// ptzctl's deadline, in simulated time. A hold counts the calls it matches
// as they arrive: its "after" lets the first two lamp-on calls by.
TEST(PtzSimFaults, SeveralForOneMethodTakeTheirCallsInOrder) {
  RunFolder folder;
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run = SimRun(
      {"--journal", journal, "--", "sh", "-c",
       "curl -sf -H 'Content-Type: application/json' -X PUT "
       "\"$PTZ_SIM_HTTP/api/faults/light\" -d '["
       R"({"code":14,"message":"lamp driver offline","argument":"on","times":2},)"
       R"({"state":false,"argument":"off"},)"
       R"({"delay_ms":60000,"argument":"on","after":2,"times":1}]' >/dev/null; )"
       "for a in 1 0 1 0 1 1; do ptzctl -l $a; done"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out,
            "14: lamp driver offline\n14: lamp driver offline\n"
            "4: Deadline Exceeded\n");
  const std::vector<Json> calls = JsonLines(journal);
  ASSERT_EQ(calls.size(), 6u) << Read(journal);
  // Per call: its code, the state it answered, and the lamp after it.
  const int codes[] = {14, 0, 14, 0, 4, 0};
  const bool states[] = {false, false, false, false, false, true};
  const bool lamp[] = {false, false, false, false, false, true};
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].value("code", 0), codes[i]) << calls[i];
    EXPECT_EQ(calls[i]["state"], states[i]) << calls[i];
    EXPECT_EQ(calls[i]["unit"]["light"], lamp[i]) << calls[i];
  }
  // The hold past the deadline moves the clock on by ptzctl's 30 s, as its
  // grpc-timeout said, whatever its own start took of them in real time.
  EXPECT_EQ(calls.back()["t"], 30000);
}

// On the machine's own ports: these take the fixed-port lock.
TEST(PtzSimRunSharedHost, RunsWhereNamespacesAreRefused) {
  RunFolder folder;
  const std::string tour = folder.Write("tour.sh", kShellTour, 0755);
  const std::string expect = folder.Write("expect.json", kExpect);
  const std::string journal = folder.Path("journal.jsonl");
  const ptz_test::RunResult run = SimRun(
      {"--shared-host", "--expect", expect, "--journal", journal, "--", tour},
      {ptz_test::EnvOr("PTZ_DENY_NAMESPACES", "")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  ExpectTourPose(journal);
}

// On the machine's own loopback too, the command holds none of the run's
// descriptors, and a kill -9 of the run ends the command with it (the
// kernel's parent-death signal) and the simulator (its own).
TEST(PtzSimRunSharedHost, TheCommandEndsWithTheRunAndHoldsNothingOfIt) {
  RunFolder folder;
  const ptz_test::RunResult run =
      SimRun({"--shared-host", "--junit", folder.Path("junit.xml"), "--journal",
              folder.Path("journal.jsonl"), "--log", folder.Path("sim.log"),
              "--watch", "0", "--", "python3", "-c", kOpenDescriptors});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, DescriptorsGiven()) << run.err;

  // Killed with the command under way, and then as soon as the simulator
  // is forked, before either could say it ends with the run.
  const std::string marker = "ptz-run-marker-" + std::to_string(getpid());
  for (const bool at_once : {false, true, true, true}) {
    SCOPED_TRACE(at_once ? "killed at once"
                         : "killed with the command under way");
    Subprocess killed;
    // Its output elsewhere, so that one left running holds none of ours.
    ASSERT_TRUE(killed.Start(
        ptz_test::SimPath(),
        {"ptz-sim", "run", "--shared-host", "--", "sh", "-c",
         "exec python3 -c 'import os; r, w = os.pipe(); os.read(r, 1)' " +
             marker + " >/dev/null 2>&1"}));
    auto under_way = [&](const std::vector<pid_t>& found) {
      int children = 0;
      bool python = false;
      for (pid_t pid : found) {
        if (pid == killed.pid()) continue;
        ++children;
        // Its program's name, wherever PATH found it.
        std::string program =
            Read("/proc/" + std::to_string(pid) + "/cmdline").c_str();
        program = program.substr(program.rfind('/') + 1);
        python = python || program.rfind("python", 0) == 0;
      }
      return at_once ? children > 0 : children >= 2 && python;
    };
    std::vector<pid_t> started;
    for (int i = 0; i < 2000 && !under_way(started); ++i) {
      std::this_thread::sleep_for(at_once ? 1ms : 20ms);
      started = ProcessesOf(killed.pid(), marker);
    }
    ASSERT_TRUE(under_way(started)) << killed.err();
    killed.Signal(SIGKILL);
    ASSERT_TRUE(killed.Wait(10s));
    // What it had started, and what they started meanwhile.
    std::vector<pid_t> alive;
    for (int i = 0; i < 100; ++i) {
      alive.clear();
      for (pid_t pid : ProcessesOf(killed.pid(), marker)) {
        if (pid != killed.pid() && Alive(pid)) alive.push_back(pid);
      }
      for (pid_t pid : started) {
        if (pid != killed.pid() && Alive(pid) &&
            std::find(alive.begin(), alive.end(), pid) == alive.end()) {
          alive.push_back(pid);
        }
      }
      if (alive.empty()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string outlived;
    for (pid_t pid : alive) {
      outlived += " " + Read("/proc/" + std::to_string(pid) + "/cmdline");
      kill(pid, SIGKILL);
    }
    EXPECT_TRUE(alive.empty())
        << alive.size() << " processes outlived the runner:" << outlived;
  }
}

// The lock is the user's own: what another user (or anyone) put at its
// path is refused in one line, at once, never waited on.
TEST(PtzSimRunSharedHost, ALockNotOfItsOwnIsRefusedInOneLine) {
  const struct {
    const char* name;
    const char* plant;  // a shell command, in the lock's folder
    const char* says;
  } cases[] = {
      {"a FIFO", "mkfifo ptz-sim-run.lock", "is not a lock of yours"},
      {"a link", "ln -s /etc/passwd ptz-sim-run.lock", "cannot open the lock"},
      {"another user's file",
       "touch ptz-sim-run.lock && chown 65534 ptz-sim-run.lock",
       "is not a lock of yours"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::strstr(c.plant, "chown") != nullptr && geteuid() != 0) continue;
    RunFolder folder;
    const std::string plant = "cd '" + folder.Path("") + "' && " + c.plant;
    ASSERT_EQ(std::system(plant.c_str()), 0);
    std::vector<std::string> env = PtzctlOnPath();
    env.push_back("XDG_RUNTIME_DIR=" + folder.Path(""));
    Subprocess run;
    ASSERT_TRUE(run.Start(
        ptz_test::SimPath(),
        {ptz_test::SimPath(), "run", "--shared-host", "--", "true"}, env));
    ASSERT_TRUE(run.Wait(10s)) << "it waited on the lock: " << run.err();
    const std::string err = run.err();
    EXPECT_EQ(run.exit_code(), 125) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

// A stop while the run is still being made (here: waiting for the lock
// another run of ours holds) ends it as a stop, 128+N, and says so in its
// JUnit.
TEST(PtzSimRunSharedHost, AStopWhileItWaitsForTheLockIsHeard) {
  RunFolder folder;
  const int held = open(folder.Path("ptz-sim-run.lock").c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  std::vector<std::string> env = PtzctlOnPath();
  env.push_back("XDG_RUNTIME_DIR=" + folder.Path(""));
  const std::string junit = folder.Path("junit.xml");
  Subprocess run;
  ASSERT_TRUE(run.Start(ptz_test::SimPath(),
                        {ptz_test::SimPath(), "run", "--shared-host", "--junit",
                         junit, "--", "true"},
                        env));
  ASSERT_TRUE(run.WaitForOutput("waiting for another --shared-host run", 10s))
      << run.err();
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.Wait(10s)) << run.err();
  close(held);
  EXPECT_EQ(run.exit_code(), 143) << run.err();
  EXPECT_EQ(JunitAsParsed(junit), "1 1|stopped by SIGTERM (exit 143)");
}

TEST(PtzSimRunSharedHost, APortHeldByAnotherIsRefusedInOneLine) {
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(48057);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A connection of an earlier test may still linger on the port; held
  // while listening, it is ours alone all the same.
  const int on = 1;
  setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address),
            0)
      << "port 48057 is taken by another process: stop it and run again";
  ASSERT_EQ(listen(holder, 1), 0);
  const ptz_test::RunResult run = SimRun({"--shared-host", "--", "true"});
  close(holder);
  EXPECT_EQ(run.exit_code, 125) << run.err;
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
  EXPECT_NE(run.err.find("48057"), std::string::npos) << run.err;
}

}  // namespace
