// ptzctl carries out every command, in order, at the device's own service,
// whatever its environment does: a stdout nobody reads or that is closed,
// proxy variables, status messages far longer than gRPC's defaults allow.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Bytes;
using ptz_test::RawAnswer;
using ptz_test::RawPeer;
using ptz_test::RecordedCall;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::Stdout;
using ptz_test::Subprocess;

using ptz_protocol::kLightPath;
using ptz_protocol::kPanPath;
using ptz_protocol::kResetPath;

std::string Link(pid_t pid, int fd) {
  const std::string path =
      "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
  std::array<char, 256> target{};
  const ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
  return n < 0 ? "(none)" : std::string(target.data(), n);
}

// The light driver fails, so every light command prints a line; pan answers
// late, so a reader that quits after the first line is gone by the second.
TEST(PtzctlOutput, EveryCommandIsCarriedOutWhateverBecomesOfStdout) {
  struct Case {
    const char* name;
    Stdout stdout_to;
    std::vector<int> closed;  // descriptors that ptzctl finds closed
  };
  const Case cases[] = {
      {"a pipe whose reader has gone", Stdout::kReaderGone, {}},
      {"/dev/full", Stdout::kDevFull, {}},
      {"stdout closed", Stdout::kClosed, {1}},
      {"stdin, stdout and stderr closed", Stdout::kAllClosed, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<pid_t> ptzctl_pid{0};
    std::mutex mutex;
    std::vector<std::string> links;  // ptzctl's fds 0..2 at its first call
    RawPeer service([&](const std::string& method, const std::string& request) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (links.empty()) {
          for (int i = 0; i < 500 && ptzctl_pid == 0; ++i) {
            std::this_thread::sleep_for(10ms);
          }
          for (int fd = 0; fd <= 2; ++fd) links.push_back(Link(ptzctl_pid, fd));
        }
      }
      if (method == kLightPath) {
        return RawAnswer{
            grpc::Status(grpc::StatusCode::UNAVAILABLE, "lamp driver offline"),
            std::nullopt};
      }
      if (method == kPanPath) std::this_thread::sleep_for(200ms);
      return ptz_test::AnswerStateTrue(method, request);
    });
    ASSERT_TRUE(service.StartOnServicePort()) << service.error();

    Subprocess ptzctl;
    const ptz_test::Command command =
        ptz_test::PtzctlCommand({"-l", "1", "-p", "1", "-l", "0", "-p", "0"});
    ASSERT_TRUE(ptzctl.Start(command.program, command.argv, {}, c.stdout_to));
    ptzctl_pid = ptzctl.pid();
    ASSERT_TRUE(ptzctl.Wait(30s));

    EXPECT_EQ(ptzctl.term_signal(), 0);
    EXPECT_EQ(ptzctl.exit_code(), 0);
    EXPECT_EQ(ptzctl.err(), "");
    // Above all, the last command, pan stop, was not lost.
    EXPECT_EQ(service.calls(),
              (std::vector<RecordedCall>{{kLightPath, Bytes({8, 1})},
                                         {kPanPath, Bytes({8, 2})},
                                         {kLightPath, ""},
                                         {kPanPath, Bytes({8, 1})}}));
    // A descriptor closed at start is /dev/null, never one of the runtime's
    // sockets that a failure line would be written into.
    ASSERT_EQ(links.size(), 3u);
    for (int fd : c.closed) EXPECT_EQ(links[fd], "/dev/null") << "fd " << fd;
  }
}

// Failure lines are flushed as they happen, so with stdout and stderr on one
// pipe the failure comes before getopt's diagnostic and the usage line.
TEST(PtzctlOutput, FailureLinesComeBeforeTheUsageLine) {
  {
    RawPeer probe;  // nothing may listen: prove the port is free
    ASSERT_TRUE(probe.StartOnServicePort()) << probe.error();
  }
  Subprocess ptzctl;
  const ptz_test::Command command = ptz_test::PtzctlCommand({"-p", "1", "-x"});
  ASSERT_TRUE(
      ptzctl.Start(command.program, command.argv, {}, Stdout::kWithStderr));
  ASSERT_TRUE(ptzctl.Wait(30s));
  EXPECT_EQ(ptzctl.exit_code(), 1);
  EXPECT_TRUE(std::regex_match(
      ptzctl.err(),
      std::regex("14: [^\n]+\n"
                 "ptzctl: invalid option -- 'x'\n"
                 "Usage: ptzctl -p <pan> -t <tilt> -z <zoom> -l <light>\n")))
      << ptzctl.err();
}

// A proxy named in the environment is never used: the service is on this
// device's loopback, and a proxy would take the commands elsewhere.
TEST(PtzctlProxy, ProxyVariablesAreIgnored) {
  ptz_test::TcpPeer proxy(ptz_test::TcpBehaviour::kHttp11);
  ASSERT_TRUE(proxy.Start(0)) << proxy.error();
  const std::string address = "127.0.0.1:" + std::to_string(proxy.port());
  RawPeer service;
  ASSERT_TRUE(service.StartOnServicePort()) << service.error();

  const std::vector<std::string> settings[] = {
      {"http_proxy=http://" + address},
      {"https_proxy=http://" + address},
      {"grpc_proxy=http://" + address},
      {"http_proxy=" + address},  // without a scheme
      {"http_proxy=http://" + address, "no_proxy=example.com"},
  };
  size_t sent = 0;
  for (const auto& env : settings) {
    SCOPED_TRACE(testing::PrintToString(env));
    const RunResult run = RunPtzctl({"-r", "-p", "1"}, env);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    sent += 2;
    EXPECT_EQ(service.calls().size(), sent);
    EXPECT_EQ(proxy.connections(), 0);
  }
  const std::vector<RecordedCall> calls = service.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), (RecordedCall{kResetPath, Bytes({8, 1})}));
}

// Any bytes from 1 to 255, so that percent-encoding grows the message the
// most it can (three bytes for most of them).
std::string MessageOf(size_t size) {
  std::string message(size, '\0');
  for (size_t i = 0; i < size; ++i) message[i] = static_cast<char>(1 + i % 255);
  return message;
}

// A long status message is printed byte for byte. One too long for any limit
// costs its own call only: the calls after it are reported exactly as the
// service answered them (a success prints nothing). gRPC can spoil them when
// the rest of the refused reply arrives after the next call has started, in
// a few runs out of a hundred, so that case is run many times, each message a
// byte longer than the last to vary where the reply's frames split.
TEST(PtzctlLongStatus, PrintedIntactAndNeverSpoilsTheNextCall) {
  struct Case {
    const char* name;
    std::string message;
    bool intact;  // false: that call may fail with the runtime's own error
    int runs;
  };
  const int many =
      std::atoi(ptz_test::EnvOr("PTZ_LONG_STATUS_RUNS", "200").c_str());
  const Case cases[] = {
      {"9,000 bytes of text", std::string(9000, 'm'), true, 3},
      {"100 KiB of text", std::string(100 * 1024, 'm'), true, 3},
      {"64 KiB of any bytes", MessageOf(64 * 1024), true, 3},
      {"100 KiB of any bytes", MessageOf(100 * 1024), false, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mutex;
    std::string message = c.message;
    RawPeer service([&](const std::string& method, const std::string& request) {
      if (method == kPanPath) {
        std::lock_guard<std::mutex> lock(mutex);
        return RawAnswer{grpc::Status(grpc::StatusCode::UNAVAILABLE, message),
                         std::nullopt};
      }
      return ptz_test::AnswerStateTrue(method, request);
    });
    ASSERT_TRUE(service.StartOnServicePort()) << service.error();
    for (int run = 0; run < c.runs; ++run) {
      SCOPED_TRACE(run);
      const std::string line = "14: " + message + "\n";
      const RunResult result = RunPtzctl({"-p", "1", "-l", "1", "-r"});
      ASSERT_FALSE(result.timed_out);
      EXPECT_EQ(result.exit_code, 0);
      EXPECT_EQ(result.err, "");
      if (c.intact) {
        EXPECT_TRUE(result.out == line)
            << "printed " << result.out.size() << " bytes, expected "
            << line.size() << ": " << result.out.substr(0, 200);
      } else {
        // The pan call's line, intact or the runtime's one-line error, and
        // nothing for the calls after it.
        const bool one_line =
            std::count(result.out.begin(), result.out.end(), '\n') == 1 &&
            result.out.back() == '\n';
        EXPECT_TRUE(result.out == line || one_line)
            << result.out.substr(0, 200);
        std::lock_guard<std::mutex> lock(mutex);
        message += static_cast<char>(1 + message.size() % 255);
      }
      EXPECT_EQ(service.calls().size(), 3u * (run + 1));
      if (HasFailure()) break;  // one failing run tells enough
    }
  }
}

}  // namespace
