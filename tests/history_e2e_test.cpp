// The control plane's call history in a real ptz-sim: the last 10,000
// calls kept with memory flat, readers of all of it without holding up a
// stop, and a poller that follows the cursor while calls are answered out
// of the order they arrived in.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Hammer;
using ptz_test::Ports;
using ptz_test::StartQuietSim;

// The call history keeps the last 10,000 calls and says how many it let
// go; once full, it holds its memory flat. Filters and clearing, with the
// numbering going on.
TEST(PtzSimHistory, KeepsTheLastTenThousandCalls) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim);
  ASSERT_GT(ports.http, 0) << sim.err();
  httplib::Client http("127.0.0.1", ports.http);
  http.set_read_timeout(10s);
  auto get = [&http](const std::string& path) {
    const httplib::Result result = http.Get(path);
    EXPECT_TRUE(result && result->status == 200) << path;
    return result ? nlohmann::json::parse(result->body, nullptr, false)
                  : nlohmann::json();
  };

  ASSERT_EQ(Hammer(ports.grpc, 11000), 0);
  const long full_kib = ptz_test::ProcStatus(sim.pid(), "VmRSS");
  ASSERT_EQ(Hammer(ports.grpc, 3000), 0);
  const long later_kib = ptz_test::ProcStatus(sim.pid(), "VmRSS");

  const nlohmann::json all = get("/api/calls");
  ASSERT_EQ(all.at("calls").size(), 10000u);
  EXPECT_EQ(all.at("dropped"), 4000);
  std::uint64_t newest = 0;
  for (const nlohmann::json& call : all.at("calls")) {
    newest = std::max(newest, call.at("n").get<std::uint64_t>());
  }
  EXPECT_EQ(newest, 14000u);
  EXPECT_EQ(get("/api/calls?since=13990").at("calls").size(), 10u);
  const nlohmann::json pans = get("/api/calls?method=pan");
  EXPECT_GT(pans.at("calls").size(), 0u);
  for (const nlohmann::json& call : pans.at("calls")) {
    EXPECT_EQ(call.at("method"), "kpdPan");
  }

  const httplib::Result cleared = http.Delete("/api/calls");
  ASSERT_TRUE(cleared && cleared->status == 200);
  EXPECT_EQ(get("/api/calls"),
            nlohmann::json::parse(R"({"calls":[],"dropped":0,"next":14000})"));
  ASSERT_EQ(Hammer(ports.grpc, 1), 0);
  EXPECT_EQ(get("/api/calls").at("calls").at(0).at("n"), 14001);
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();

  RecordProperty("rss_kib_full", std::to_string(full_kib));
  RecordProperty("rss_kib_later", std::to_string(later_kib));
  if (!ptz_test::kMemoryIsMeasurable) return;
  EXPECT_LT(later_kib - full_kib, 2048)
      << "ptz-sim grew from " << full_kib << " KiB to " << later_kib
      << " KiB with its history full";
}

// Readers of the whole history, as fast as they can, are made to wait their
// turn; a stop does not wait for their turns to come.
TEST(PtzSimHistory, PacedReadersDoNotHoldUpTheStop) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim);
  ASSERT_GT(ports.http, 0) << sim.err();
  ASSERT_EQ(Hammer(ports.grpc, 10000), 0);  // some 3 MB of JSON to each reader

  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      httplib::Client client("127.0.0.1", ports.http);
      client.set_read_timeout(30s);
      while (!stop && client.Get("/api/calls")) {
      }
    });
  }
  std::this_thread::sleep_for(2s);  // the readers have run up a debt
  const auto asked = std::chrono::steady_clock::now();
  sim.Signal(SIGTERM);
  EXPECT_TRUE(sim.Wait(10s));
  EXPECT_EQ(sim.exit_code(), 0) << sim.err();
  // The 2 s grace for calls, and the rest of a second.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - asked)
                .count(),
            3000);
  stop = true;
  for (std::thread& reader : readers) reader.join();
}

// Delayed pans arrive before the tilts that overtake them: a poller that
// passes each answer's "next" as its next `since` sees every call exactly
// once, where a cursor of call numbers would skip the delayed ones.
TEST(PtzSimHistory, APollerFollowingTheCursorSeesEveryCallOnce) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim, {"--delay", "pan=200"});
  ASSERT_GT(ports.http, 0) << sim.err();

  std::atomic<bool> calls_done{false};
  std::vector<std::uint64_t> seen;
  std::thread poller([&] {
    httplib::Client http("127.0.0.1", ports.http);
    http.set_read_timeout(10s);
    std::uint64_t next = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    // Polls until the calls are done and a last poll has found none new.
    for (bool last = false; !last;) {
      last = calls_done.load();
      const httplib::Result result =
          http.Get("/api/calls?since=" + std::to_string(next));
      ASSERT_TRUE(result && result->status == 200);
      const nlohmann::json page = nlohmann::json::parse(result->body);
      for (const nlohmann::json& call : page.at("calls")) {
        seen.push_back(call.at("n").get<std::uint64_t>());
      }
      next = page.at("next").get<std::uint64_t>();
      ASSERT_LT(std::chrono::steady_clock::now(), give_up);
      std::this_thread::sleep_for(20ms);
    }
  });

  constexpr int kRounds = 5;
  const auto channel =
      grpc::CreateChannel("localhost:" + std::to_string(ports.grpc),
                          grpc::InsecureChannelCredentials());
  for (int round = 0; round < kRounds; ++round) {
    // Call 0 is a pan (held 200 ms), call 1 a tilt, sent while it is held.
    std::thread pan([&] {
      auto stub = kpdentry::KesPtzDriverEntry::NewStub(channel);
      EXPECT_TRUE(ptz_test::Call(*stub, 0).ok());
    });
    std::this_thread::sleep_for(50ms);
    auto stub = kpdentry::KesPtzDriverEntry::NewStub(channel);
    EXPECT_TRUE(ptz_test::Call(*stub, 1).ok());
    pan.join();
  }
  calls_done = true;
  poller.join();

  std::vector<std::uint64_t> sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> expected(2 * kRounds);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = i + 1;
  EXPECT_EQ(sorted, expected) << "each call once, none skipped";
  EXPECT_NE(seen, sorted) << "no call was answered out of order";
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

}  // namespace
