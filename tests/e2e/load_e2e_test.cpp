// ptz-sim under load: 4 concurrent clients, each on its own connection,
// 2,000 calls each. No call may fail or go missing, and ptz-sim's memory
// must stay flat from the first thousand calls to the last. A standard
// HTTP/2 load generator, with requests of any size, gets every call carried
// out once. Calls go on while the control plane is busy.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "protocol/driver_service.h"
#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Call;
using ptz_test::Hammer;
using ptz_test::Ports;
using ptz_test::StartQuietSim;

constexpr int kClients = ptz_test::kLoadClients;
constexpr int kCallsPerClient = 2000;

// Without the control plane's history, which keeps calls on purpose (and
// has a test of its own bound).
TEST(PtzSimLoad, ConcurrentClientsLoseNothingAndMemoryStaysFlat) {
  ptz_test::Subprocess sim;
  const int port = ptz_test::StartSim(sim, {"--port", "0", "--no-http"});
  ASSERT_GT(port, 0) << sim.err();
  const std::string target = "localhost:" + std::to_string(port);

  std::atomic<int> calls{0};
  std::atomic<int> failures{0};
  std::atomic<long> rss_after_first_thousand{-1};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      // A channel of its own with a subchannel pool of its own: its own
      // connection, as separate client processes would have.
      grpc::ChannelArguments arguments;
      arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
      auto stub =
          kpdentry::KesPtzDriverEntry::NewStub(grpc::CreateCustomChannel(
              target, grpc::InsecureChannelCredentials(), arguments));
      for (int i = 0; i < kCallsPerClient; ++i) {
        if (!Call(*stub, i).ok()) ++failures;
        if (++calls == 1000)
          rss_after_first_thousand = ptz_test::ProcStatus(sim.pid(), "VmRSS");
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const long rss_at_end = ptz_test::ProcStatus(sim.pid(), "VmRSS");

  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(20s));
  EXPECT_EQ(sim.exit_code(), 0);
  EXPECT_EQ(failures.load(), 0);

  // Every call sent was served and logged, once.
  const int sent = kClients * kCallsPerClient;
  EXPECT_NE(
      sim.err().find("stopped after " + std::to_string(sent) + " commands"),
      std::string::npos)
      << sim.err();
  const std::string log = sim.out();
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), sent);
  EXPECT_NE(log.find("\n#" + std::to_string(sent) + " "), std::string::npos);

  ASSERT_GT(rss_after_first_thousand.load(), 0);
  RecordProperty("rss_kib_after_1000",
                 std::to_string(rss_after_first_thousand.load()));
  RecordProperty("rss_kib_at_end", std::to_string(rss_at_end));
  // Flat: per-call state would grow by megabytes over 7,000 more calls.
  if (!ptz_test::kMemoryIsMeasurable) return;
  EXPECT_LT(rss_at_end - rss_after_first_thousand.load(), 2048)
      << "ptz-sim grew from " << rss_after_first_thousand.load() << " KiB to "
      << rss_at_end << " KiB";
}

// A kpdReset request of exactly `size` bytes as it travels: gRPC's framing
// of a KpdNullRequest{dummy: true}, padded with a field the schema does not
// declare (which the service must ignore).
std::string PaddedResetRequest(std::size_t size) {
  kpdentry::KpdNullRequest request;
  request.set_dummy(true);
  std::string message = request.SerializeAsString();
  // The padding's own tag and length take 2 to 4 bytes: try shorter pads
  // until the whole is `size`.
  for (std::size_t pad = size > 8 ? size - 8 : 0;
       pad > 0 && message.size() + 5 != size; --pad) {
    kpdentry::KpdNullRequest padded = request;
    padded.GetReflection()->MutableUnknownFields(&padded)->AddLengthDelimited(
        2, std::string(pad, '\0'));
    message = padded.SerializeAsString();
  }
  const auto length = static_cast<std::uint32_t>(message.size());
  std::string framed(1, '\0');  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) {
    framed += static_cast<char>(length >> shift & 0xff);
  }
  return framed + message;
}

// h2load (nghttp2), a standard HTTP/2 client that keeps to the limit on
// calls per connection that ptz-sim announces, though it may open up to -m
// calls before that limit reaches it: every call it sends, small or large,
// is carried out once and answered OK.
TEST(PtzSimLoad, AStandardClientGetsEveryCallCarriedOutOnce) {
  constexpr int kCalls = 500;
  struct Case {
    std::size_t body;  // bytes of the request as framed
    int streams;       // h2load -m: calls it keeps open at once
  };
  const Case cases[] = {{7, 16},     {7, 64},     {8000, 16},  {8000, 64},
                        {20000, 16}, {20000, 64}, {70000, 16}, {70000, 64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.body << " bytes, -m " << c.streams);
    const std::string body_path = testing::TempDir() + "ptz_h2load_body";
    const std::string body = PaddedResetRequest(c.body);
    ASSERT_EQ(body.size(), c.body);
    std::ofstream(body_path, std::ios::binary) << body;

    ptz_test::Subprocess sim;
    const int port =
        ptz_test::StartSim(sim, {"--port", "0", "--log-format", "json"});
    ASSERT_GT(port, 0) << sim.err();
    ptz_test::Subprocess h2load;
    ASSERT_TRUE(h2load.Start(
        "h2load",
        {"h2load", "-n", std::to_string(kCalls), "-c", "1", "-m",
         std::to_string(c.streams), "-H", "content-type: application/grpc",
         "-H", "te: trailers", "-d", body_path,
         "http://127.0.0.1:" + std::to_string(port) +
             ptz_protocol::kResetPath}))
        << "h2load (nghttp2-client) is not installed";
    ASSERT_TRUE(h2load.Wait(120s)) << h2load.out();
    EXPECT_NE(h2load.out().find("requests: 500 total, 500 started, 500 done, "
                                "500 succeeded"),
              std::string::npos)
        << h2load.out();
    ASSERT_TRUE(ptz_test::StopSim(sim)) << sim.err();

    // HTTP says nothing of gRPC's status: the log says what was carried out.
    int carried_out = 0;
    int lines = 0;
    std::istringstream log(sim.out());
    for (std::string line; std::getline(log, line); ++lines) {
      const nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
      if (!entry.is_discarded() && entry.value("method", "") == "kpdReset" &&
          entry.value("ok", false) && entry.value("argument", "") == "true") {
        ++carried_out;
      }
    }
    EXPECT_EQ(carried_out, kCalls);
    EXPECT_EQ(lines, kCalls);
  }
}

// 1,000 calls while 16 clients read the call history as fast as they can:
// the control plane never holds a call up, and the history has every call.
TEST(PtzSimLoad, CallsGoOnWhileTheControlPlaneIsBusy) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim);
  ASSERT_GT(ports.http, 0) << sim.err();

  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> poll_failures{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 16; ++i) {
    pollers.emplace_back([&] {
      httplib::Client client("127.0.0.1", ports.http);
      client.set_read_timeout(10s);
      while (!stop) {
        const httplib::Result result = client.Get("/api/calls");
        if (result && result->status == 200) {
          ++polls;
        } else {
          ++poll_failures;
        }
      }
    });
  }

  constexpr int kCalls = 1000;
  const int clients_failed = Hammer(ports.grpc, kCalls);
  stop = true;
  for (std::thread& poller : pollers) poller.join();

  EXPECT_EQ(clients_failed, 0);
  EXPECT_EQ(poll_failures.load(), 0);
  EXPECT_GE(polls.load(), 16);  // the pollers did poll
  RecordProperty("polls", std::to_string(polls.load()));
  httplib::Client client("127.0.0.1", ports.http);
  const httplib::Result calls = client.Get("/api/calls");
  ASSERT_TRUE(calls);
  const nlohmann::json history = nlohmann::json::parse(calls->body);
  EXPECT_EQ(history.at("calls").size(), static_cast<std::size_t>(kCalls));
  EXPECT_EQ(history.at("dropped"), 0);
  const httplib::Result state = client.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(nlohmann::json::parse(state->body).at("calls"), kCalls);
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

}  // namespace
