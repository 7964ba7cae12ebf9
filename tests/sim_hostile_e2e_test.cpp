// ptz-sim against what a careless or hostile program on the same host can
// do: run it out of descriptors, flood it with connections and with calls
// that ignore HTTP/2's limits, end it while a call is held. It must keep
// serving ptzctl, within bounded threads and memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::ProcStatus;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::SimPath;
using ptz_test::Subprocess;

constexpr char kListening[] = "listening on localhost:48057";
constexpr long kMaxThreads = 64;
constexpr long kMaxResidentKiB = 128 * 1024;

// ptzctl's reset goes through and is answered, within a few seconds: right
// after a flood, a call may still meet RESOURCE_EXHAUSTED while the threads
// finish off what the flood left.
void ExpectServed() {
  RunResult run;
  for (int attempt = 0; attempt < 20; ++attempt) {
    run = RunPtzctl({"-r"});
    if (run.exit_code == 0 && run.out.empty()) return;
    EXPECT_EQ(run.out.rfind("8: ", 0), 0u) << run.out;
    std::this_thread::sleep_for(250ms);
  }
  ADD_FAILURE() << "ptz-sim did not serve ptzctl: " << run.out;
}

// Samples a process's thread count until destroyed; keeps the highest.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : thread_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), ProcStatus(pid, "Threads"));
            std::this_thread::sleep_for(10ms);
          }
        }) {}
  ~ThreadPeak() {
    stop_ = true;
    thread_.join();
  }
  long peak() const { return peak_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// Runs tests/peers/hostile_client.py and returns its one line of counts.
std::string Hostile(const std::vector<std::string>& args) {
  Subprocess client;
  std::vector<std::string> argv = {
      "python3", ptz_test::EnvOr("PTZ_HOSTILE_CLIENT", "hostile_client.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  EXPECT_TRUE(client.Start("/usr/bin/python3", argv));
  EXPECT_TRUE(client.Wait(180s)) << "the hostile client did not finish";
  EXPECT_EQ(client.exit_code(), 0) << client.err();
  return client.out();
}

long Count(const std::string& counts, const std::string& key) {
  std::smatch match;
  const std::regex pattern("(^| )" + key + "=([0-9]+)");
  return std::regex_search(counts, match, pattern) ? std::stol(match[2]) : 0;
}

// Out of descriptors: gRPC's own listener would stop accepting for good;
// ptz-sim backs off and accepts again once descriptors are free.
TEST(PtzSimHostile, RunningOutOfDescriptorsIsSurvived) {
  Subprocess sim;
  // A limit of 40 (soft and hard) leaves room for a few dozen connections.
  ASSERT_TRUE(sim.Start(
      "/bin/sh", {"sh", "-c", "ulimit -n 40 && exec \"$0\"", SimPath()}));
  ASSERT_TRUE(sim.WaitForOutput(kListening, 10s))
      << sim.err() << ": is port 48057 taken?";

  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(48057);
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

// Floods of connections and calls, some from a client that never
// acknowledges the service's settings (so gRPC's stream limit never applies
// to it): threads and memory stay bounded, every call that is answered gets
// OK or RESOURCE_EXHAUSTED, ptzctl is served after each, and memory returns
// close to where it started.
TEST(PtzSimHostile, FloodsStayWithinBoundsAndServiceGoesOn) {
  Subprocess sim;
  ASSERT_EQ(ptz_test::StartSim(sim, {"--quiet"}), 48057)
      << sim.err() << ": is port 48057 taken?";
  ExpectServed();
  const long idle_kib = ProcStatus(sim.pid(), "VmRSS");

  struct Load {
    std::vector<std::string> args;
    long calls;  // that must all be answered; 0 for loads that never finish
  };
  const Load loads[] = {
      {{"idle", "48057", "300", "2"}, 0},
      {{"burst-noack", "48057", "20000", "120"}, 20000},
      {{"unfinished-noack", "48057", "1000", "3", "50"}, 0},
      {{"burst-noack", "48057", "1000", "120", "50"}, 50000},
      // Every call's headers before any body: the first calls' bodies must
      // not wait behind the calls held back for them to end.
      {{"split", "48057", "1000", "60"}, 1000},
  };
  {
    ThreadPeak threads(sim.pid());
    for (const Load& load : loads) {
      SCOPED_TRACE(testing::PrintToString(load.args));
      const std::string counts = Hostile(load.args);
      if (load.calls > 0) {
        EXPECT_EQ(Count(counts, "answered"), load.calls) << counts;
        EXPECT_EQ(Count(counts, "status0") + Count(counts, "status8"),
                  load.calls)
            << counts;
      }
      ExpectServed();
    }
    EXPECT_LE(threads.peak(), kMaxThreads);
    RecordProperty("peak_threads", std::to_string(threads.peak()));
  }
  const long peak_kib = ProcStatus(sim.pid(), "VmHWM");
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  if (ptz_test::kMemoryIsMeasurable) {
    EXPECT_LE(peak_kib, kMaxResidentKiB);
    // Settled: what the floods took is given back, within a bound.
    long settled_kib = ProcStatus(sim.pid(), "VmRSS");
    for (int i = 0; i < 100 && settled_kib > idle_kib + 16 * 1024; ++i) {
      std::this_thread::sleep_for(100ms);
      settled_kib = ProcStatus(sim.pid(), "VmRSS");
    }
    EXPECT_LE(settled_kib, idle_kib + 16 * 1024)
        << "idle " << idle_kib << " KiB, peak " << peak_kib << " KiB";
  }
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// A call the shutdown ends before it is carried out is logged as such, and
// not counted as served.
TEST(PtzSimHostile, ACallEndedByTheShutdownIsSaidToBe) {
  Subprocess sim;
  ASSERT_EQ(ptz_test::StartSim(sim, {"--delay", "pan=20000"}), 48057)
      << sim.err() << ": is port 48057 taken?";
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
                           "they were carried out"),
            std::string::npos)
      << sim.err();
  ASSERT_TRUE(ptzctl.Wait(30s));
  EXPECT_EQ(ptzctl.exit_code(), 0);
}

// It listens on the loopback addresses themselves, whatever /etc/hosts says
// "localhost" is: every listening socket on the port is 127.0.0.1 or ::1.
TEST(PtzSimHostile, ListensOnLoopbackAddressesOnly) {
  Subprocess sim;
  ASSERT_EQ(ptz_test::StartSim(sim, {"--quiet"}), 48057)
      << sim.err() << ": is port 48057 taken?";
  std::vector<std::string> listening;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // 0A is LISTEN; BBB9 is 48057.
      if (state == "0A" && local.size() > 5 &&
          local.compare(local.size() - 5, 5, ":BBB9") == 0) {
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
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

}  // namespace
