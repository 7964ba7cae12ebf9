// ptz-sim against connections a careless or hostile program on the same
// host holds: idle ones and ones it stops reading, requests written in odd
// pieces, a call held while ptz-sim is ended, listeners only on loopback,
// HTTP clients that send nothing. None locks anyone out or holds anything
// for long.
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "e2e/hostile_support.h"
#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_hostile_test;

// Connections that sit idle, and two that send calls and never read the
// answers, hold nothing another client needs: ptzctl is served at once.
TEST(PtzSimHostile, IdleAndUnreadConnectionsLockNobodyOut) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--quiet"}));
  const int idle_fds = OpenDescriptors(sim.pid());
  Subprocess idle;
  Subprocess unread;
  ASSERT_TRUE(StartHostile(idle, {"idle", kPort, "64", "8"}));
  ASSERT_TRUE(StartHostile(unread, {"noread", kPort, "5000", "8", "2"}));
  for (int i = 0; i < 100 && OpenDescriptors(sim.pid()) < idle_fds + 64; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(OpenDescriptors(sim.pid()), idle_fds + 64);
  std::this_thread::sleep_for(500ms);  // the unread answers pile up

  const auto start = std::chrono::steady_clock::now();
  const RunResult run = RunPtzctl({"-r", "-p", "1", "-p", "0"});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.out, "");
  // Locked out, it would wait for the idle connections to be closed (10 s
  // and more); served, it takes milliseconds (seconds under ASan, behind
  // the 10,000 unread calls).
  EXPECT_LT(took, 3s * ptz_test::kSlowdown);
  EXPECT_TRUE(idle.Wait(30s));
  EXPECT_TRUE(unread.Wait(30s));
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// A request written in pieces, with pauses, cut at every byte, at every frame
// boundary or inside frames, each header block in a HEADERS and a
// CONTINUATION frame: each call is carried out with exactly the argument it
// sent.
TEST(PtzSimHostile, RequestsWrittenInPiecesAreCarriedOutAsSent) {
  for (const char* how : {"0", "1", "2"}) {
    SCOPED_TRACE(testing::Message() << "cut " << how);
    Subprocess sim;
    const int port =
        ptz_test::StartSim(sim, {"--port", "0", "--log-format", "json"});
    ASSERT_GT(port, 0) << sim.err();
    const std::string said =
        Hostile({"frames", std::to_string(port), "20", "10", how});
    EXPECT_EQ(Count(said, "status0"), 20) << said;
    EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();

    std::vector<std::string> sent;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("sent ", 0) == 0) sent.push_back(line.substr(5));
    }
    std::vector<std::string> carried_out;
    std::istringstream log(sim.out());
    for (std::string line; std::getline(log, line);) {
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      ASSERT_FALSE(entry.is_discarded()) << line;
      const nlohmann::json& argument = entry.at("argument");
      carried_out.push_back(entry.at("method").get<std::string>() + " " +
                            (argument.is_string() ? argument.get<std::string>()
                                                  : argument.dump()));
    }
    ASSERT_EQ(sent.size(), 20u) << said;
    std::sort(sent.begin(), sent.end());
    std::sort(carried_out.begin(), carried_out.end());
    EXPECT_EQ(carried_out, sent);
  }
}

// A call the shutdown ends before it is carried out is logged as such, and
// not counted as served; the history keeps the status ptzctl printed.
TEST(PtzSimHostile, ACallEndedByTheShutdownIsSaidToBe) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--delay", "pan=20000"}));
  Subprocess ptzctl;
  const ptz_test::Command command = ptz_test::PtzctlCommand({"-p", "1"});
  ASSERT_TRUE(ptzctl.Start(command.program, command.argv));
  ASSERT_TRUE(sim.WaitForOutput("#1 kpdPan posi … delaying", 10s, false));
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
  EXPECT_NE(sim.out().find(
                "#1 kpdPan posi → cancelled by the shutdown, not carried out"),
            std::string::npos)
      << sim.out();
  EXPECT_NE(sim.err().find("stopped after 0 commands, and 1 cancelled before "
                           "it was carried out"),
            std::string::npos)
      << sim.err();
  ASSERT_TRUE(ptzctl.Wait(30s));
  EXPECT_EQ(ptzctl.exit_code(), 0);
  // As SimService keeps it (code 14, "Cancelling all calls").
  EXPECT_EQ(ptzctl.out(), "14: Cancelling all calls\n");
}

// It listens on the loopback addresses themselves, whatever /etc/hosts says
// "localhost" is: every listening socket on either port, the service's and
// the control plane's, is 127.0.0.1 or ::1, and both ports have one.
TEST(PtzSimHostile, ListensOnLoopbackAddressesOnly) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--quiet"}));
  for (const int port_number :
       {int{ptz_protocol::kServicePort}, ptz_protocol::kServicePort + 1}) {
    SCOPED_TRACE(port_number);
    // 0A is LISTEN; the port is in hex.
    char port[8];
    std::snprintf(port, sizeof port, ":%04X", port_number);
    std::vector<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the heading
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() > 5 &&
            local.compare(local.size() - 5, 5, port) == 0) {
          listening.push_back(local.substr(0, local.size() - 5));
        }
      }
    }
    ASSERT_FALSE(listening.empty());
    for (const std::string& address : listening) {
      EXPECT_TRUE(address == "0100007F" ||
                  address == "00000000000000000000000001000000")
          << "listening on " << address;
    }
  }
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// More HTTP clients than it serves at once (32) and than its listen backlog
// holds, all silent: each is closed when its 2 s are up, gRPC calls never
// notice, and the control plane answers again within a few rounds of that
// (a connection the full backlog turned away retries after 1, 3, 7 s).
TEST(PtzSimHostile, SilentHttpClientsHoldNothingForLong) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--quiet"}));
  const int http_port = ptz_test::ControlPort(sim.err());
  ASSERT_GT(http_port, 0) << sim.err();
  Subprocess idle;
  ASSERT_TRUE(
      StartHostile(idle, {"idle", std::to_string(http_port), "64", "6"}));
  std::this_thread::sleep_for(500ms);  // connected, and holding every worker

  const auto start = std::chrono::steady_clock::now();
  const RunResult run = RunPtzctl({"-r", "-p", "1", "-p", "0"});
  EXPECT_EQ(run.out, "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  const auto asked = std::chrono::steady_clock::now();
  Subprocess curl;
  ASSERT_TRUE(curl.Start(
      "curl",
      {"curl", "-sf", "--max-time", "20",
       "http://localhost:" + std::to_string(http_port) + "/api/health"}));
  ASSERT_TRUE(curl.Wait(30s));
  EXPECT_EQ(curl.exit_code(), 0) << curl.err();
  EXPECT_NE(curl.out().find("\"ok\":true"), std::string::npos) << curl.out();
  const auto waited = std::chrono::steady_clock::now() - asked;
  EXPECT_LT(waited, 15s);
  RecordProperty(
      "health_waited_ms",
      std::to_string(
          std::chrono::duration_cast<std::chrono::milliseconds>(waited)
              .count()));
  EXPECT_LE(ProcStatus(sim.pid(), "Threads"), kMaxThreads);
  EXPECT_TRUE(idle.Wait(30s));
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

}  // namespace
