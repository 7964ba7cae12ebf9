// Failures in simulated time under `ptz-sim run`: holds, the service down
// and back, several faults for one method.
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

}  // namespace
