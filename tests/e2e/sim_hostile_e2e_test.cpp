// ptz-sim against what a careless or hostile program on the same host can
// do: run it out of descriptors, flood it with connections and with calls
// (within HTTP/2's limits and beyond them), hang up mid-call, stop reading,
// write requests in odd pieces, end it while a call is held. It must carry
// out exactly what it is sent and keep serving ptzctl, within bounded
// threads and memory.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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
using ptz_test::ProcStatus;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::SimPath;
using ptz_test::Subprocess;

const std::string kPort = std::to_string(ptz_protocol::kServicePort);
constexpr long kMaxThreads = 64;
constexpr long kMaxResidentKiB = 128 * 1024;

// Starts ptz-sim on the service port with `args` and waits, bounded, until
// it listens.
testing::AssertionResult StartOnServicePort(
    Subprocess& sim, const std::vector<std::string>& args) {
  if (ptz_test::StartSim(sim, args) == ptz_protocol::kServicePort) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << sim.err() << ": is port " << kPort << " taken?";
}

// ptzctl's reset goes through and is answered.
void ExpectServed() {
  const RunResult run = RunPtzctl({"-r"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "") << "ptz-sim did not serve ptzctl";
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

// tests/peers/hostile_client.py's command line, with `args` after it. The
// system's python3, which has Debian's hyperframe and hpack.
std::vector<std::string> HostileCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      ptz_test::EnvOr("PTZ_HOSTILE_CLIENT", "hostile_client.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Starts the hostile client with `args`, in the background.
bool StartHostile(Subprocess& client, const std::vector<std::string>& args) {
  const std::vector<std::string> argv = HostileCommand(args);
  return client.Start(argv[0], argv);
}

// Runs the hostile client to its end and returns its one line of counts.
std::string Hostile(const std::vector<std::string>& args) {
  Subprocess client;
  EXPECT_TRUE(StartHostile(client, args));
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

// Descriptors a process holds open.
int OpenDescriptors(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator(fds, error),
                    std::filesystem::directory_iterator()));
}

// Waits, bounded, until `pid` holds at most `count` descriptors; false if it
// still holds more after 10 s.
bool DescriptorsBackTo(pid_t pid, int count) {
  for (int i = 0; i < 200; ++i) {
    if (OpenDescriptors(pid) <= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits, bounded by 10 s, until `pid`'s resident memory is at most `kib`;
// returns the last reading.
long ResidentWithin(pid_t pid, long kib) {
  long resident = ProcStatus(pid, "VmRSS");
  for (int i = 0; i < 100 && resident > kib; ++i) {
    std::this_thread::sleep_for(100ms);
    resident = ProcStatus(pid, "VmRSS");
  }
  return resident;
}

// h2load's arguments for `calls` kpdReset calls to the service port, as `flags`
// say (connections, calls at once).
std::vector<std::string> H2load(long calls,
                                const std::vector<std::string>& flags) {
  const std::string body = testing::TempDir() + "ptz_reset_request";
  // kpdReset with dummy true, framed: not compressed, 2 bytes, 08 01.
  std::ofstream(body, std::ios::binary) << std::string("\0\0\0\0\2\x08\1", 7);
  std::vector<std::string> argv = {"h2load", "-n", std::to_string(calls)};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(
      argv.end(),
      {"-H", "content-type: application/grpc", "-H", "te: trailers", "-d", body,
       "http://127.0.0.1:" + kPort + ptz_protocol::kResetPath});
  return argv;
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
