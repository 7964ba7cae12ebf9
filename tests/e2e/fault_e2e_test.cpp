// ptzctl against services that crash, hang or answer garbage: every command
// still gets its one failure line, later commands are still sent, nothing
// hangs, and the exit status stays 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"
#include "support/tcp_peer.h"

namespace {

using namespace std::chrono_literals;
using ptz_protocol::kPanPath;
using ptz_protocol::kTiltPath;
using ptz_protocol::kZoomPath;
using ptz_test::EnvOr;
using ptz_test::RunPtzctl;
using ptz_test::RunResult;
using ptz_test::Subprocess;
using ptz_test::TcpBehaviour;
using ptz_test::TcpPeer;

using ptz_protocol::kServicePort;
const std::string kPortTaken = ": another program holds port " +
                               std::to_string(kServicePort) +
                               "; stop it and rerun";

// Every line of `out` matches `line`, and there are `count` of them.
void ExpectLines(const std::string& out, const std::string& line,
                 size_t count) {
  const std::regex pattern(line);
  size_t seen = 0;
  size_t start = 0;
  for (size_t end; (end = out.find('\n', start)) != std::string::npos;
       start = end + 1) {
    const std::string text = out.substr(start, end - start);
    EXPECT_TRUE(std::regex_match(text, pattern)) << "line: " << text;
    ++seen;
  }
  EXPECT_EQ(start, out.size()) << "unterminated last line in: " << out;
  EXPECT_EQ(seen, count) << out;
}

TEST(PtzctlFaults, ServiceDiesDuringACall) {
  Subprocess sim;
  ASSERT_TRUE(
      sim.Start(ptz_test::SimPath(), {"ptz-sim", "--delay", "pan=20000"}));
  ASSERT_TRUE(sim.WaitForOutput(
      "listening on localhost:" + std::to_string(kServicePort), 10s))
      << sim.err() << kPortTaken;

  Subprocess ptzctl;
  const ptz_test::Command command =
      ptz_test::PtzctlCommand({"-p", "1", "-t", "1"});
  ASSERT_TRUE(ptzctl.Start(command.program, command.argv));
  // Kill the service while it holds the pan call.
  ASSERT_TRUE(
      sim.WaitForOutput("kpdPan posi … delaying", 20s, /*on_stderr=*/false))
      << sim.out();
  sim.Signal(SIGKILL);
  ASSERT_TRUE(sim.Wait(10s));

  ASSERT_TRUE(ptzctl.Wait(20s)) << "ptzctl hung after its service died";
  EXPECT_EQ(ptzctl.exit_code(), 0);
  // The call in flight and the next one both fail as unavailable.
  ExpectLines(ptzctl.out(), "14: .+", 2);
}

TEST(PtzctlFaults, BadRepliesAndOddStatusesFromTheService) {
  struct Case {
    const char* name;
    ptz_test::RawAnswer answer;
    std::string line;
  };
  using ptz_test::Bytes;
  const Case cases[] = {
      {"malformed reply",
       {grpc::Status::OK, Bytes({0x08, 0x80})},
       "12: No message returned for unary request\n"},
      {"reply over the 4 MB receive limit",
       {grpc::Status::OK,
        Bytes({0x12, 0x80, 0x80, 0x80, 0x03}) + std::string(6 << 20, 'x')},
       "8: Received message larger than max (6291461 vs. 4194304)\n"},
      {"empty message",
       {grpc::Status(grpc::StatusCode::INTERNAL, ""), std::nullopt},
       "13: \n"},
      {"multi-line message",
       {grpc::Status(grpc::StatusCode::ABORTED, "tilt motor:\nover current"),
        std::nullopt},
       "10: tilt motor:\nover current\n"},
      {"non-ASCII message",
       {grpc::Status(grpc::StatusCode::UNAVAILABLE, "Neigung blockiert — 温度"),
        std::nullopt},
       "14: Neigung blockiert — 温度\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptz_test::RawPeer service(
        [&c](const std::string& method, const std::string& request) {
          if (method == kTiltPath) return c.answer;
          return ptz_test::AnswerStateTrue(method, request);
        });
    ASSERT_TRUE(service.StartOnServicePort()) << service.error();
    const RunResult run = RunPtzctl({"-p", "1", "-t", "1", "-z", "1"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.line);
    // The bad tilt answer stops nothing: zoom is still sent.
    const std::vector<ptz_test::RecordedCall> calls = service.calls();
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].method, kZoomPath);
  }
}

// A service that accepts a call and never answers costs one deadline: the
// call fails with 4 and the next command is still sent. The ptzctl here is
// built with a 500 ms deadline instead of the shipped 30 s.
TEST(PtzctlFaults, ASilentServiceCostsOneDeadline) {
  const std::string program = EnvOr("PTZCTL_SHORT_DEADLINE", "");
  if (program.empty()) GTEST_SKIP() << "PTZCTL_SHORT_DEADLINE is not set";
  ptz_test::RawPeer service(
      [](const std::string& method, const std::string& request) {
        ptz_test::RawAnswer answer = ptz_test::AnswerStateTrue(method, request);
        answer.never_answer = method == kPanPath;
        return answer;
      });
  ASSERT_TRUE(service.StartOnServicePort()) << service.error();
  Subprocess ptzctl;
  ASSERT_TRUE(ptzctl.Start(program, {"ptzctl", "-p", "1", "-t", "1"}));
  ASSERT_TRUE(ptzctl.Wait(20s)) << "ptzctl hung on a silent service";
  EXPECT_EQ(ptzctl.exit_code(), 0);
  EXPECT_EQ(ptzctl.out(), "4: Deadline Exceeded\n");
  const std::vector<ptz_test::RecordedCall> calls = service.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, kTiltPath);
}

TEST(PtzctlFaults, PortHeldByAServerThatIsNotGrpc) {
  struct Case {
    const char* name;
    TcpBehaviour behaviour;
  };
  const Case cases[] = {
      {"closes at once", TcpBehaviour::kCloseAtOnce},
      {"sends garbage", TcpBehaviour::kGarbage},
      {"answers HTTP/1.1", TcpBehaviour::kHttp11},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPeer peer(c.behaviour);
    ASSERT_TRUE(peer.Start(kServicePort)) << peer.error() << kPortTaken;
    const RunResult run = RunPtzctl({"-p", "1", "-t", "1", "-l", "1"});
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    ExpectLines(run.out, "14: .+", 3);
    EXPECT_GE(peer.connections(), 1);
  }
}

TEST(PtzctlFaults, Http2PeerThatMisbehaves) {
  struct Case {
    const char* mode;
    const char* line;
  };
  const Case cases[] = {
      {"rst", "13: Received RST_STREAM with error code 2"},
      {"goaway", "14: .+"},
      {"http503", "14: .*503.*"},
      {"status42",
       "42: out of range"},  // an unknown code is printed as its number
  };
  const std::string peer_script = EnvOr("PTZ_H2_PEER", "h2_peer.py");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Subprocess peer;
    ASSERT_TRUE(peer.Start("/usr/bin/python3", {"python3", peer_script, c.mode,
                                                std::to_string(kServicePort)}));
    ASSERT_TRUE(peer.WaitForOutput("listening", 10s))
        << "the HTTP/2 peer did not start (needs python3-h2): " << peer.err();
    const RunResult run = RunPtzctl({"-p", "1", "-t", "1"});
    peer.Signal(SIGTERM);
    peer.Wait(10s);
    ASSERT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    ExpectLines(run.out, c.line, 2);
  }
}

}  // namespace

namespace {

// Memcheck on ptzctl: no invalid access and no definite leak of ours, on a
// success run and on a service-down run. It runs a dynamic build, since
// valgrind cannot follow malloc into a static one.
TEST(PtzctlMemcheck, SuccessAndServiceDownRunsAreClean) {
  const char* valgrind = std::getenv("PTZ_VALGRIND");
  if (valgrind == nullptr) GTEST_SKIP() << "PTZ_VALGRIND is not set";
  const std::vector<std::string> memcheck = {
      "valgrind",
      "--error-exitcode=99",
      "--leak-check=full",
      "--errors-for-leak-kinds=definite",
      "--show-leak-kinds=definite",
      "--suppressions=" + EnvOr("PTZ_VALGRIND_SUPP", "valgrind.supp"),
      EnvOr("PTZ_MEMCHECK_PTZCTL", "ptzctl")};
  auto run = [&](const std::vector<std::string>& args) {
    std::vector<std::string> argv = memcheck;
    argv.insert(argv.end(), args.begin(), args.end());
    Subprocess process;
    EXPECT_TRUE(process.Start(valgrind, argv));
    EXPECT_TRUE(process.Wait(120s)) << "valgrind run timed out";
    EXPECT_EQ(process.exit_code(), 0) << process.err();
    EXPECT_NE(process.err().find("ERROR SUMMARY: 0 errors"), std::string::npos)
        << process.err();
    return process.out();
  };
  {
    ptz_test::RawPeer service;
    ASSERT_TRUE(service.StartOnServicePort()) << service.error();
    EXPECT_EQ(run({"-r", "-p", "1", "-t", "-1", "-l", "1"}), "");
    EXPECT_EQ(service.calls().size(), 4u);
  }
  ExpectLines(run({"-p", "1", "-t", "1"}), "14: .+", 2);
}

}  // namespace
