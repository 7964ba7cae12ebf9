// What the hostile end-to-end tests share: ptz-sim started on the service
// port, the hostile client and h2load's command lines, and readings of a
// process's threads, descriptors and memory, each bounded in time.
#ifndef TESTS_E2E_HOSTILE_SUPPORT_H_
#define TESTS_E2E_HOSTILE_SUPPORT_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/driver_service.h"
#include "support/subprocess.h"

namespace ptz_hostile_test {

using namespace std::chrono_literals;
using ptz_test::ProcStatus;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::SimPath;
using ptz_test::Subprocess;

inline const std::string kPort = std::to_string(ptz_protocol::kServicePort);
inline constexpr long kMaxThreads = 64;
inline constexpr long kMaxResidentKiB = 128 * 1024;

// Starts ptz-sim on the service port with `args` and waits, bounded, until
// it listens.
inline testing::AssertionResult StartOnServicePort(
    Subprocess& sim, const std::vector<std::string>& args) {
  if (ptz_test::StartSim(sim, args) == ptz_protocol::kServicePort) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << sim.err() << ": is port " << kPort << " taken?";
}

// ptzctl's reset goes through and is answered.
inline void ExpectServed() {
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
inline std::vector<std::string> HostileCommand(
    const std::vector<std::string>& args) {
  std::vector<std::string> argv = {
      "/usr/bin/python3",
      ptz_test::EnvOr("PTZ_HOSTILE_CLIENT", "hostile_client.py")};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Starts the hostile client with `args`, in the background.
inline bool StartHostile(Subprocess& client,
                         const std::vector<std::string>& args) {
  const std::vector<std::string> argv = HostileCommand(args);
  return client.Start(argv[0], argv);
}

// Runs the hostile client to its end and returns its one line of counts.
inline std::string Hostile(const std::vector<std::string>& args) {
  Subprocess client;
  EXPECT_TRUE(StartHostile(client, args));
  EXPECT_TRUE(client.Wait(180s)) << "the hostile client did not finish";
  EXPECT_EQ(client.exit_code(), 0) << client.err();
  return client.out();
}

inline long Count(const std::string& counts, const std::string& key) {
  std::smatch match;
  const std::regex pattern("(^| )" + key + "=([0-9]+)");
  return std::regex_search(counts, match, pattern) ? std::stol(match[2]) : 0;
}

// Descriptors a process holds open.
inline int OpenDescriptors(pid_t pid) {
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  return static_cast<int>(
      std::distance(std::filesystem::directory_iterator(fds, error),
                    std::filesystem::directory_iterator()));
}

// Waits, bounded, until `pid` holds at most `count` descriptors; false if it
// still holds more after 10 s.
inline bool DescriptorsBackTo(pid_t pid, int count) {
  for (int i = 0; i < 200; ++i) {
    if (OpenDescriptors(pid) <= count) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Waits, bounded by 10 s, until `pid`'s resident memory is at most `kib`;
// returns the last reading.
inline long ResidentWithin(pid_t pid, long kib) {
  long resident = ProcStatus(pid, "VmRSS");
  for (int i = 0; i < 100 && resident > kib; ++i) {
    std::this_thread::sleep_for(100ms);
    resident = ProcStatus(pid, "VmRSS");
  }
  return resident;
}

// h2load's arguments for `calls` kpdReset calls to the service port, as `flags`
// say (connections, calls at once).
inline std::vector<std::string> H2load(long calls,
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

}  // namespace ptz_hostile_test

#endif  // TESTS_E2E_HOSTILE_SUPPORT_H_
