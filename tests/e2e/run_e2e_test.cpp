// `ptz-sim run` end to end: tours in shell and Python run in simulated time
// against a simulator of their own, side by side; the journal and --expect;
// what a run leaves behind; what happens where the system refuses
// namespaces. How a run ends and what it reports: run_report_e2e_test.cpp.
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

#include "e2e/run_support.h"
#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_run_test;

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

}  // namespace
