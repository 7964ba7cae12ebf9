// ptz-sim against what a careless or hostile program on the same host can
// do: run it out of descriptors, flood it with connections and with calls
// (within HTTP/2's limits and beyond them), hang up mid-call. It must carry
// out exactly what it is sent and keep serving ptzctl, within bounded
// threads and memory. Idle, slow and odd connections:
// sim_hostile_connections_e2e_test.cpp.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "e2e/hostile_support.h"
#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace {

using namespace ptz_hostile_test;

// Out of descriptors: gRPC's own listener would stop accepting for good;
// ptz-sim backs off and accepts again once descriptors are free.
TEST(PtzSimHostile, RunningOutOfDescriptorsIsSurvived) {
  Subprocess sim;
  // A limit of 40 (soft and hard) leaves room for a few dozen connections.
  ASSERT_TRUE(sim.Start(
      "/bin/sh", {"sh", "-c", "ulimit -n 40 && exec \"$0\"", SimPath()}));
  ASSERT_TRUE(sim.WaitForOutput("listening on localhost:" + kPort, 10s))
      << sim.err() << ": is port " << kPort << " taken?";

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(ptz_protocol::kServicePort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    idle.push_back(fd);
  }
  EXPECT_TRUE(sim.WaitForOutput(
      "cannot accept a connection (Too many open files)", 10s))
      << sim.err();
  for (int fd : idle) close(fd);

  ExpectServed();
  EXPECT_TRUE(sim.WaitForOutput("accepting connections again", 5s))
      << sim.err();
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// Loads from clients that keep to HTTP/2's rules (h2load honours the limit
// on calls per connection; idle ones send nothing): every call is carried
// out, threads and memory stay bounded, and memory returns close to where it
// started.
TEST(PtzSimHostile, LoadsThatKeepTheRulesStayWithinBounds) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--quiet"}));
  ExpectServed();
  const long idle_kib = ProcStatus(sim.pid(), "VmRSS");

  struct Load {
    std::vector<std::string> argv;
    long calls;  // that it makes
  };
  const Load loads[] = {
      {HostileCommand({"idle", kPort, "300", "2"}), 0},
      {H2load(20000, {"-c", "1", "-m", "1000"}), 20000},
      {H2load(50000, {"-c", "50", "-m", "100"}), 50000},
  };
  long calls = 1;  // ExpectServed's
  {
    ThreadPeak threads(sim.pid());
    for (const Load& load : loads) {
      SCOPED_TRACE(testing::PrintToString(load.argv));
      Subprocess client;
      ASSERT_TRUE(client.Start(load.argv[0], load.argv));
      ASSERT_TRUE(client.Wait(180s)) << "the load did not finish";
      EXPECT_EQ(client.exit_code(), 0) << client.out() << client.err();
      if (load.calls > 0) {
        EXPECT_NE(client.out().find(std::to_string(load.calls) + " succeeded"),
                  std::string::npos)
            << client.out();
      }
      calls += load.calls;
      ExpectServed();
      ++calls;
    }
    EXPECT_LE(threads.peak(), kMaxThreads);
    RecordProperty("peak_threads", std::to_string(threads.peak()));
  }
  const long peak_kib = ProcStatus(sim.pid(), "VmHWM");
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  if (ptz_test::kMemoryIsMeasurable) {
    EXPECT_LE(peak_kib, kMaxResidentKiB);
    const long settled_kib = ResidentWithin(sim.pid(), idle_kib + 16 * 1024);
    EXPECT_LE(settled_kib, idle_kib + 16 * 1024)
        << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
  }
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
  EXPECT_NE(
      sim.err().find("stopped after " + std::to_string(calls) + " commands\n"),
      std::string::npos)
      << sim.err();
}

// Clients that ignore HTTP/2's rules: they never acknowledge the service's
// settings, so its limit on calls per connection never applies to them, or
// acknowledge it and open more calls anyway. gRPC may refuse their calls or
// close their connections; ptz-sim goes on serving others, and gives the
// memory they took back once they have gone. No bound is set on the peak.
TEST(PtzSimHostile, LoadsThatBreakTheRulesLeaveItServing) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(sim, {"--quiet"}));
  const std::vector<std::string> loads[] = {
      {"burst-noack", kPort, "20000", "120"},
      {"unfinished-noack", kPort, "1000", "2", "5"},
      {"burst-noack", kPort, "1000", "120", "50"},
      {"burst", kPort, "2000", "10"},
  };
  ThreadPeak threads(sim.pid());
  for (const auto& load : loads) {
    SCOPED_TRACE(testing::PrintToString(load));
    const std::string counts = Hostile(load);
    RecordProperty(load[0] + "_" + load[2], counts);
    ExpectServed();
    if (ptz_test::kMemoryIsMeasurable) {
      EXPECT_LE(ResidentWithin(sim.pid(), kMaxResidentKiB), kMaxResidentKiB);
    }
  }
  EXPECT_LE(threads.peak(), kMaxThreads);
  RecordProperty("peak_rss_kib",
                 std::to_string(ProcStatus(sim.pid(), "VmHWM")));
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// Clients that hang up mid-call, with their calls held by a delay or with
// their requests unfinished: each call is dropped, not carried out, and all
// they held is let go, so ptzctl is served at once.
TEST(PtzSimHostile, HangUpsMidCallFreeWhatTheyHeld) {
  Subprocess sim;
  ASSERT_TRUE(StartOnServicePort(
      sim, {"--log-format", "json", "--delay", "reset=5000"}));
  const int idle_fds = OpenDescriptors(sim.pid());
  // Closed while their calls wait out the delay.
  Hostile({"hangup", kPort, "64", "0.5"});
  Hostile({"unfinished", kPort, "1", "0.2", "64"});
  EXPECT_TRUE(DescriptorsBackTo(sim.pid(), idle_fds))
      << OpenDescriptors(sim.pid()) << " open, " << idle_fds << " when idle";
  const RunResult run = RunPtzctl({"-l", "1"});
  EXPECT_EQ(run.out, "");
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();

  int dropped = 0;
  int carried_out = 0;
  std::istringstream log(sim.out());
  for (std::string line; std::getline(log, line);) {
    const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_discarded()) continue;
    if (entry.value("code", 0) == 1) {
      ++dropped;
    } else if (entry.value("ok", false)) {
      ++carried_out;
    }
  }
  EXPECT_EQ(dropped, 64) << sim.out();
  EXPECT_EQ(carried_out, 1) << sim.out();  // ptzctl's
}

}  // namespace
