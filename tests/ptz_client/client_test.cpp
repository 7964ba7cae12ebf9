// The client library against real gRPC peers in this process, over loopback
// on ephemeral ports: what goes on the wire, what comes back, what is printed.
#include "ptz_client/client.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "grpc_client.h"
#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/raw_peer.h"

namespace {

using KESTRAVON::PTZ::Direction;
using KESTRAVON::PTZ::PtzControlClient;
using KESTRAVON::PTZ::PtzControlGrpcClient;
using ptz_test::Bytes;
using ptz_test::RawAnswer;
using ptz_test::RawPeer;
using ptz_test::RecordedCall;

using ptz_protocol::kLightPath;
using ptz_protocol::kPanPath;
using ptz_protocol::kResetPath;
using ptz_protocol::kTiltPath;
using ptz_protocol::kZoomPath;

// An OK status with these bytes as the raw reply. They need not form a valid message, which lets
// the tests send truncated ones.
RawAnswer Reply(std::string bytes) {
  return {grpc::Status::OK, std::move(bytes)};
}

// The client keeps one process-wide connection, so only a fresh process
// shows the state before the first init(). Were it to send anyway, the one
// place it could reach is the service port, where a peer listens and
// records; and a failed call would print its line.
TEST(ClientBeforeInitDeathTest, CommandsReturnFalseAndSendNothing) {
  // The threadsafe style runs the test binary anew for the child, so a connection set up by an
  // earlier test is not inherited, as it would be by a plain fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child tells its outcome by exit code: 0 when all five commands returned false and nothing
  // was sent or printed, 1 when one returned true, 2 when a call arrived or a line was printed, 3
  // when the peer could not start. The commands are joined with ||, so each runs only while those
  // before it returned false.
  EXPECT_EXIT(
      {
        RawPeer peer;
        if (!peer.StartOnServicePort()) {
          std::fprintf(stderr, "%s\n", peer.error().c_str());
          std::exit(3);
        }
        PtzControlClient ptz;
        testing::internal::CaptureStdout();
        const bool any = ptz.control_pan(Direction::kPositive) ||
                         ptz.control_tilt(Direction::kPositive) ||
                         ptz.control_zoom(Direction::kPositive) ||
                         ptz.control_light(true) || ptz.reset();
        const std::string printed = testing::internal::GetCapturedStdout();
        const bool sent = !peer.calls().empty() || !printed.empty();
        std::exit(any ? 1 : sent ? 2 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// The connection is process-wide, so a test must point the client at its own peer before the first
// command, through Serve or by calling init itself; otherwise commands could go to an earlier
// test's peer.
class ClientTest : public testing::Test {
 protected:
  // Starts a peer that answers with `responder` and points the client at it.
  void Serve(ptz_test::Responder responder = ptz_test::AnswerStateTrue) {
    peer_ = std::make_unique<RawPeer>(std::move(responder));
    // Port 0 lets the system choose a free one, so port() is read only after Start has succeeded.
    ASSERT_TRUE(peer_->Start("localhost:0")) << peer_->error();
    ASSERT_TRUE(
        ptz_.init("localhost", static_cast<std::uint16_t>(peer_->port())));
  }

  // Runs `command`, returning its result; what it printed goes to *printed.
  bool Printing(const std::function<bool()>& command, std::string* printed) {
    // Capture takes over the whole process's stdout and cannot be nested, so a command passed here
    // must not start a capture of its own.
    testing::internal::CaptureStdout();
    const bool result = command();
    *printed = testing::internal::GetCapturedStdout();
    return result;
  }

  PtzControlClient ptz_;
  // Stays null until Serve is called; tests that bring their own server leave it so.
  std::unique_ptr<RawPeer> peer_;
};

TEST_F(ClientTest, EachCommandIsOneCallWithTheExpectedBytes) {
  Serve();
  struct Case {
    const char* name;
    std::function<bool(PtzControlClient&)> command;
    RecordedCall expected;
  };
  // The directions go out as negative 0, stop 1 and positive 2, so negative, like light off, sends
  // an empty body. The cast rows show that the client neither clamps nor rejects a number outside
  // the enum; -1 takes the ten-byte varint of a sign-extended value.
  const Case cases[] = {
      {"pan positive",
       [](auto& p) { return p.control_pan(Direction::kPositive); },
       {kPanPath, Bytes({0x08, 0x02})}},
      {"pan negative is empty on the wire",
       [](auto& p) { return p.control_pan(Direction::kNegative); },
       {kPanPath, ""}},
      {"tilt stop",
       [](auto& p) { return p.control_tilt(Direction::kStop); },
       {kTiltPath, Bytes({0x08, 0x01})}},
      {"zoom positive",
       [](auto& p) { return p.control_zoom(Direction::kPositive); },
       {kZoomPath, Bytes({0x08, 0x02})}},
      {"zoom 3 goes out unchanged",
       [](auto& p) { return p.control_zoom(static_cast<Direction>(3)); },
       {kZoomPath, Bytes({0x08, 0x03})}},
      {"pan -1 goes out unchanged",
       [](auto& p) { return p.control_pan(static_cast<Direction>(-1)); },
       {kPanPath, Bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                         0xff, 0x01})}},
      {"light on",
       [](auto& p) { return p.control_light(true); },
       {kLightPath, Bytes({0x08, 0x01})}},
      {"light off is empty",
       [](auto& p) { return p.control_light(false); },
       {kLightPath, ""}},
      {"reset carries dummy true",
       [](auto& p) { return p.reset(); },
       {kResetPath, Bytes({0x08, 0x01})}},
  };
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string printed;
    EXPECT_TRUE(Printing([&] { return c.command(ptz_); }, &printed));
    EXPECT_EQ(printed, "");
    const std::vector<RecordedCall> calls = peer_->calls();
    // The peer's list grows over the whole table, so the size must rise by exactly one per
    // command: a call sent twice or not at all fails here.
    ASSERT_EQ(calls.size(), ++sent);
    EXPECT_EQ(calls.back(), c.expected);
  }
}

// gRPC sends a deadline's remaining time rounded up to three digits, after
// reckoning it in whole milliseconds rounded up: an exact 30 s would reach
// the service as 30.1 s now and then. Each call's must reach it as 30 s.
TEST_F(ClientTest, EachCallsDeadlineReachesTheServiceAsThirtySeconds) {
  Serve();
  // Repeated because the rounding shows only on some calls; a single one could pass by luck.
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(ptz_.reset());
    const std::int64_t left = peer_->calls().back().deadline_left_ms;
    // With a 30,000 ms deadline, what is left must lie from 29,001 to 30,000 ms: 30.1 s fails the
    // first check, and the second leaves just under a second for the call to arrive.
    EXPECT_LE(left, ptz_protocol::kPtzctlDeadlineMs);
    EXPECT_GT(left, ptz_protocol::kPtzctlDeadlineMs - 1000);
  }
}

TEST_F(ClientTest, ResultsAndFailureLines) {
  struct Case {
    const char* name;
    RawAnswer answer;
    bool result;
    // A std::string rather than a C string, so that the row with an embedded NUL keeps all 7 bytes
    // of its line.
    std::string printed;
  };
  // A failure prints the numeric code, a colon, a blank, the message as received and a newline,
  // even after a message that ends in one. In the last row 80 80 80 03 is a length of 3 * 2^21 =
  // 6,291,456, the 6 MB of x; with the 7 bytes before them that makes the 6,291,463 in the
  // expected line.
  const Case cases[] = {
      {"state true", Reply(Bytes({0x08, 0x01})), true, ""},
      {"state false is an empty reply", Reply(""), false, ""},
      {"any non-zero varint is true", Reply(Bytes({0x08, 0x02})), true, ""},
      {"last occurrence wins", Reply(Bytes({0x08, 0x01, 0x08, 0x00})), false,
       ""},
      {"unknown field ignored", Reply(Bytes({0x08, 0x01, 0x10, 0x05})), true,
       ""},
      {"wrong wire type kept aside", Reply(Bytes({0x0a, 0x00})), false, ""},
      {"varint cut short", Reply(Bytes({0x08, 0x80})), false,
       "12: No message returned for unary request\n"},
      {"OK without a message",
       {grpc::Status::OK, std::nullopt},
       false,
       "12: No message returned for unary request\n"},
      {"error status",
       {grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                     "pan motor stalled"),
        std::nullopt},
       false,
       "9: pan motor stalled\n"},
      {"empty message keeps the blank",
       {grpc::Status(grpc::StatusCode::INTERNAL, ""), std::nullopt},
       false,
       "13: \n"},
      {"multi-line message as received",
       {grpc::Status(grpc::StatusCode::ABORTED, "first line\nsecond line\r\n"),
        std::nullopt},
       false,
       "10: first line\nsecond line\r\n\n"},
      {"non-ASCII message byte for byte",
       {grpc::Status(grpc::StatusCode::UNAVAILABLE,
                     "Schwenk blockiert: 90° — 温度 \xff"),
        std::nullopt},
       false,
       "14: Schwenk blockiert: 90° — 温度 \xff\n"},
      {"embedded NUL kept",
       {grpc::Status(grpc::StatusCode::UNKNOWN, std::string("a\0b", 3)),
        std::nullopt},
       false,
       std::string("2: a\0b\n", 7)},
      {"code outside the known ones as its number",
       {grpc::Status(static_cast<grpc::StatusCode>(42), "odd"), std::nullopt},
       false,
       "42: odd\n"},
      {"reply over the 4 MB receive limit",
       Reply(Bytes({0x08, 0x01, 0x12, 0x80, 0x80, 0x80, 0x03}) +
             std::string(6 << 20, 'x')),
       false, "8: Received message larger than max (6291463 vs. 4194304)\n"},
  };
  // The peer's responder reads this by reference, so one peer serves the whole table. It is set
  // before each call, and the call returns before the next row changes it.
  RawAnswer current;
  Serve([&current](const std::string&, const std::string&) { return current; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current = c.answer;
    std::string printed;
    EXPECT_EQ(Printing([&] { return ptz_.control_pan(Direction::kPositive); },
                       &printed),
              c.result);
    EXPECT_EQ(printed, c.printed);
  }
}

TEST_F(ClientTest, ServiceDownFailsEveryCommandAtOnce) {
  // A port that was just free: nothing listens there now.
  RawPeer gone;
  ASSERT_TRUE(gone.Start("localhost:0")) << gone.error();
  const int port = gone.port();
  gone.Shutdown();
  ASSERT_TRUE(ptz_.init("localhost", static_cast<std::uint16_t>(port)));

  std::string printed;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(Printing(
      [&] {
        // Each result is stored first: joined directly with ||, a pan that wrongly succeeded would
        // keep the tilt from running.
        const bool pan = ptz_.control_pan(Direction::kPositive);
        const bool tilt = ptz_.control_tilt(Direction::kPositive);
        return pan || tilt;
      },
      &printed));
  // Wait-for-ready is off: no retrying until the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(10));
  // Two failures must print two lines, each starting with 14 (UNAVAILABLE). The text after the
  // code is left unchecked; the second search must hit right after the first newline, and the
  // count rules out further lines.
  const size_t first_end = printed.find('\n');
  ASSERT_NE(first_end, std::string::npos) << printed;
  EXPECT_EQ(printed.rfind("14: ", 0), 0u) << printed;
  EXPECT_EQ(printed.find("14: ", first_end + 1), first_end + 1) << printed;
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 2) << printed;
}

TEST_F(ClientTest, SecondInitMovesLaterCommandsToTheNewService) {
  Serve();
  RawPeer second;
  ASSERT_TRUE(second.Start("localhost:0")) << second.error();
  EXPECT_TRUE(ptz_.control_pan(Direction::kPositive));
  ASSERT_TRUE(
      ptz_.init("localhost", static_cast<std::uint16_t>(second.port())));
  EXPECT_TRUE(ptz_.control_tilt(Direction::kStop));
  // The first peer is still up and would answer a misrouted tilt with success, so only the two
  // call lists show where each command went.
  EXPECT_EQ(peer_->calls(),
            (std::vector<RecordedCall>{{kPanPath, Bytes({0x08, 0x02})}}));
  EXPECT_EQ(second.calls(),
            (std::vector<RecordedCall>{{kTiltPath, Bytes({0x08, 0x01})}}));
}

TEST_F(ClientTest, UnimplementedMethodOfTheGeneratedBase) {
  // Declared before the server, which keeps only a pointer to it and so must be destroyed first.
  kpdentry::KesPtzDriverEntry::Service base;  // overrides nothing
  int port = 0;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("localhost:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&base);
  // This fills in port, which is 0 until the server has started.
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(ptz_.init("localhost", static_cast<std::uint16_t>(port)));
  std::string printed;
  EXPECT_FALSE(Printing([&] { return ptz_.reset(); }, &printed));
  // The generated base answers UNIMPLEMENTED, code 12, with an empty message, so nothing follows
  // the blank.
  EXPECT_EQ(printed, "12: \n");
  server->Shutdown();
}

TEST(GrpcClientDeadline, ASilentServiceCostsOneDeadlineAndTheNextCallGoesOn) {
  // Atomic because the responder reads it on the peer's side while the test's thread changes it.
  std::atomic<bool> hold{true};
  RawPeer peer([&hold](const std::string&, const std::string&) {
    RawAnswer answer = ptz_test::AnswerStateTrue("", "");
    answer.never_answer = hold.load();
    return answer;
  });
  ASSERT_TRUE(peer.Start("localhost:0")) << peer.error();
  // Uses the inner client directly because its constructor takes the deadline: 300 ms keeps the
  // test short.
  PtzControlGrpcClient wrapper("localhost:" + std::to_string(peer.port()),
                               std::chrono::milliseconds(300));

  testing::internal::CaptureStdout();
  // Waited for with a bound of its own: were the deadline missing, the call
  // would hold until the peer shuts down, not until the runner's timeout.
  std::future<bool> pan = std::async(std::launch::async, [&wrapper] {
    return wrapper.kpdPan(kpdentry::posi);
  });
  if (pan.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Must come before the return in FAIL: the destructor of a future from std::async blocks until
    // its thread has ended. The capture is then closed so that stdout is restored for later tests.
    peer.Shutdown();  // cancels the held call, so the thread can end
    testing::internal::GetCapturedStdout();
    FAIL() << "the call to a silent service was not bounded by the deadline";
  }
  EXPECT_FALSE(pan.get());
  // Released only after the first call has ended, so that call can finish by its deadline alone.
  // The next goes through the same wrapper and shows that a timeout does not spoil the connection.
  hold = false;
  EXPECT_TRUE(wrapper.kpdTilt(kpdentry::posi));
  // One line for two calls: the timed-out pan printed it, and the tilt that succeeded added
  // nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "4: Deadline Exceeded\n");
  // Two calls in all, so the pan that timed out was not sent again.
  EXPECT_EQ(peer.calls().size(), 2u);
}

}  // namespace
