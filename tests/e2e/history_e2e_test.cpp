// The control plane's call history in a real ptz-sim: the last 10,000
// calls kept with memory flat, readers of all of it without holding up a
// stop, and a poller that follows the cursor while calls are answered out
// of the order they arrived in.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// Readers of the whole history, as fast as they can, mid-listing when the
// stop comes: the stop does not wait for their listings to end.
TEST(PtzSimHistory, ReadersOfTheWholeHistoryDoNotHoldUpTheStop) {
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
  std::this_thread::sleep_for(500ms);  // every reader is mid-listing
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

// A raw connection that sends one request and then reads only what it is
// told to: a slow reader, or a viewer that stopped reading.
class SlowClient {
 public:
  SlowClient(int port, const std::string& path)
      : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A small window: the kernel's buffers hold little of what it is sent.
    const int window = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    const std::string request =
        "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
              static_cast<ssize_t>(request.size());
  }
  ~SlowClient() { close(fd_); }
  bool ok() const { return ok_; }
  // Reads what has come, up to `bytes`, without waiting.
  void Take(std::size_t bytes) {
    char buffer[4096];
    while (bytes > 0) {
      const ssize_t n =
          recv(fd_, buffer, std::min(bytes, sizeof buffer), MSG_DONTWAIT);
      if (n <= 0) return;
      bytes -= static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  bool ok_ = false;
};

// Slow readers of the whole history and viewers that stopped reading hold
// a piece each, not the history as it stood when they asked: with calls of
// 64 KiB messages turning the history over many times, ptz-sim stays well
// within its memory.
TEST(PtzSimHistory, SlowReadersAndViewersHoldLittleWhileTheHistoryTurnsOver) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim);
  ASSERT_GT(ports.http, 0) << sim.err();
  httplib::Client http("127.0.0.1", ports.http);
  http.set_read_timeout(10s);
  // A message JSON spells six bytes a character: some 384 KiB a call.
  const std::string message(64 * 1024, '\x01');
  const std::string fault =
      nlohmann::json{{"code", 2}, {"message", message}}.dump();
  for (const char* method :
       {"pan", "tilt", "zoom", "focus", "light", "reset"}) {
    const httplib::Result set = http.Put(std::string("/api/faults/") + method,
                                         fault, "application/json");
    ASSERT_TRUE(set && set->status == 200) << method;
  }
  const auto channel =
      grpc::CreateChannel("localhost:" + std::to_string(ports.grpc),
                          grpc::InsecureChannelCredentials());
  auto stub = kpdentry::KesPtzDriverEntry::NewStub(channel);
  auto calls = [&stub](int count) {
    for (int i = 0; i < count; ++i) ptz_test::Call(*stub, i);  // all fail
  };
  calls(100);  // a full history: 32 MiB

  std::vector<std::unique_ptr<SlowClient>> clients;
  for (int i = 0; i < 32; ++i) {
    clients.push_back(std::make_unique<SlowClient>(ports.http, "/api/calls"));
  }
  for (int i = 0; i < 16; ++i) {
    clients.push_back(std::make_unique<SlowClient>(ports.http, "/api/events"));
  }
  long peak_kib = 0;
  for (int round = 0; round < 10; ++round) {
    calls(100);
    for (auto& client : clients) {
      ASSERT_TRUE(client->ok());
      client->Take(1024);
    }
    peak_kib = std::max(peak_kib, ptz_test::ProcStatus(sim.pid(), "VmRSS"));
  }
  // Under AddressSanitizer freed memory stays in quarantine: the plain
  // build measures it.
  if (ptz_test::kMemoryIsMeasurable) {
    EXPECT_LT(peak_kib, 256 * 1024) << "KiB resident";
  }
  RecordProperty("peak_rss_kib", std::to_string(peak_kib));
  clients.clear();
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
}

// Calls answered at once race each other and the clock's steps: the
// history still holds them in the order of their time.
TEST(PtzSimHistory, TimeNeverGoesBackAlongTheHistory) {
  ptz_test::Subprocess sim;
  const Ports ports = StartQuietSim(sim, {"--clock", "manual"});
  ASSERT_GT(ports.http, 0) << sim.err();
  std::atomic<bool> done{false};
  std::thread advancing([&] {
    httplib::Client http("127.0.0.1", ports.http);
    http.set_read_timeout(10s);
    while (!done)
      http.Post("/api/clock/advance", R"({"ms":1})", "application/json");
  });
  EXPECT_EQ(Hammer(ports.grpc, 8000), 0);
  done = true;
  advancing.join();

  httplib::Client http("127.0.0.1", ports.http);
  http.set_read_timeout(10s);
  const httplib::Result listing = http.Get("/api/calls");
  ASSERT_TRUE(listing && listing->status == 200);
  const nlohmann::json page = nlohmann::json::parse(listing->body);
  std::int64_t last = 0;
  int backwards = 0;
  for (const nlohmann::json& call : page.at("calls")) {
    const std::int64_t t = call.at("t").get<std::int64_t>();
    if (t < last) ++backwards;
    last = std::max(last, t);
  }
  EXPECT_GT(last, 0) << "the clock never moved while the calls came";
  EXPECT_EQ(backwards, 0) << "of " << page.at("calls").size() << " calls";
  EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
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
