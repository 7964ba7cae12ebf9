// ptz-sim under load: 4 concurrent clients, each on its own connection,
// 2,000 calls each. No call may fail or go missing, and ptz-sim's memory
// must stay flat from the first thousand calls to the last. A standard
// HTTP/2 load generator, with requests of any size, gets every call carried
// out once. And the same kind of load while its log is stalled or closed:
// calls must not notice.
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
#include "support/raw_peer.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

constexpr int kClients = 4;
constexpr int kCallsPerClient = 2000;

// One of the six methods, in turn, so every handler is exercised.
grpc::Status Call(kpdentry::KesPtzDriverEntry::Stub& stub, int i) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  kpdentry::KpdCommonReply reply;
  kpdentry::MoveRequest move;
  move.set_direction(static_cast<kpdentry::Direction>(i % 3));
  switch (i % 6) {
    case 0:
      return stub.kpdPan(&context, move, &reply);
    case 1:
      return stub.kpdTilt(&context, move, &reply);
    case 2:
      return stub.kpdZoom(&context, move, &reply);
    case 3: {
      kpdentry::SintRequest focus;
      focus.set_multi(i % 2 == 0 ? 5 : -5);
      return stub.kpdFocus(&context, focus, &reply);
    }
    case 4: {
      kpdentry::BoolRequest light;
      light.set_state(i % 2 == 0);
      return stub.kpdLight(&context, light, &reply);
    }
    default: {
      kpdentry::KpdNullRequest reset;
      reset.set_dummy(true);
      return stub.kpdReset(&context, reset, &reply);
    }
  }
}

// Starts ptz-sim, quiet, on ports of its own; its gRPC and HTTP ports, or
// zeros when it did not listen (its err() says why).
struct Ports {
  int grpc = 0;
  int http = 0;
};
Ports StartQuietSim(ptz_test::Subprocess& sim) {
  Ports ports;
  ports.grpc = ptz_test::StartSim(
      sim, {"--port", "0", "--http-port", "0", "--quiet"});
  ports.http = ptz_test::ControlPort(sim.err());
  return ports;
}

// `calls` calls from 4 clients at once to the ptz-sim on `port`; returns how
// many clients met a failed call. A client stops at its first failure, so a
// ptz-sim that has stopped answering costs one deadline, not thousands.
int Hammer(int port, int calls) {
  const std::string target = "localhost:" + std::to_string(port);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = kpdentry::KesPtzDriverEntry::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
      for (int i = c; i < calls; i += kClients) {
        if (!Call(*stub, i).ok()) {
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return failures.load();
}

// A caller that gives up during an injected delay: the command is dropped,
// not carried out late.
TEST(PtzSimDelay, ACommandTheCallerGaveUpOnIsNotCarriedOut) {
  struct Case {
    const char* format;
    const char* gave_up;  // the first command's log line starts so
    const char* next;     // the second command's
  };
  const Case cases[] = {
      {"text",
       "#1 kpdPan posi → cancelled by the caller, not carried out | pan +0.0° "
       "|",
       "#2 kpdReset"},
      {"json",
       R"({"n":1,"method":"kpdPan","argument":"posi","ok":false,"code":1,)"
       R"("message":"cancelled by the caller, not carried out","state":false,)"
       R"("unit":{"pan":0.0,)",
       R"({"n":2,"method":"kpdReset")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    ptz_test::Subprocess sim;
    const int port = ptz_test::StartSim(
        sim, {"--port", "0", "--delay", "pan=20000", "--log-format", c.format});
    ASSERT_GT(port, 0) << sim.err();
    auto stub = kpdentry::KesPtzDriverEntry::NewStub(
        grpc::CreateChannel("localhost:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 300ms);
    kpdentry::MoveRequest pan;
    pan.set_direction(kpdentry::posi);
    kpdentry::KpdCommonReply reply;
    EXPECT_EQ(stub->kpdPan(&context, pan, &reply).error_code(),
              grpc::StatusCode::DEADLINE_EXCEEDED);
    EXPECT_TRUE(sim.WaitForOutput(c.gave_up, 10s, false)) << sim.out();
    EXPECT_EQ(Call(*stub, 5).error_code(),
              grpc::StatusCode::OK);  // a reset, logged
    ASSERT_TRUE(sim.WaitForOutput(c.next, 10s, false)) << sim.out();
    EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
  }
}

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
         "http://127.0.0.1:" + std::to_string(port) + ptz_protocol::kResetPath}))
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
          entry.value("ok", false) && entry.value("argument", false)) {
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
            nlohmann::json::parse(R"({"calls":[],"dropped":0})"));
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

// More log lines than its queue and the pipe hold: 4,096 and about 64 KiB.
constexpr int kMoreThanTheLogHolds = 6000;

class PtzSimLog : public testing::Test {
 protected:
  void StartSim(ptz_test::Stdout stdout_to, const char* format = "text") {
    port_ = ptz_test::StartSim(sim_, {"--port", "0", "--log-format", format},
                               stdout_to);
    ASSERT_GT(port_, 0) << sim_.err();
  }

  ptz_test::Subprocess sim_;
  int port_ = 0;
};

// Nobody reads the log: calls go on as if it were read, lines that do not
// fit are dropped, and SIGTERM still stops ptz-sim within its 2 s grace
// period and a second.
TEST_F(PtzSimLog, AStalledLogHoldsUpNoCallNorTheShutdown) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kPaused));
  EXPECT_EQ(Hammer(port_, kMoreThanTheLogHolds), 0);
  sim_.Signal(SIGTERM);
  EXPECT_TRUE(sim_.Wait(3s)) << "ptz-sim did not stop within 3 s";
  EXPECT_EQ(sim_.exit_code(), 0);
  EXPECT_NE(sim_.err().find("stopped after " +
                            std::to_string(kMoreThanTheLogHolds) + " commands"),
            std::string::npos)
      << sim_.err();
}

// Once the log is read again, it says how many lines it dropped, before the
// lines that follow; in JSON too, where every line still parses.
TEST_F(PtzSimLog, ALogReadAgainSaysWhatItDropped) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kPaused, "json"));
  EXPECT_EQ(Hammer(port_, kMoreThanTheLogHolds), 0);
  sim_.ResumeStdout();
  ASSERT_TRUE(sim_.WaitForOutput("{\"dropped_lines\":", 10s, false))
      << sim_.out().substr(0, 300);
  EXPECT_EQ(Hammer(port_, 1), 0);
  const std::string next =
      "{\"n\":" + std::to_string(kMoreThanTheLogHolds + 1) + ",";
  ASSERT_TRUE(sim_.WaitForOutput(next, 10s, false));
  ASSERT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();

  const std::string log = sim_.out();
  EXPECT_LT(log.find("{\"dropped_lines\":"), log.find(next));
  // The first lines went out before the stall. (Lines come in the order the
  // calls finish, so with four clients #2 may come before #1.)
  EXPECT_LT(log.find("{\"n\":1,"), log.find("{\"dropped_lines\":"))
      << log.substr(0, 400);
  std::istringstream lines(log);
  std::uint64_t dropped = 0;
  size_t commands = 0;
  for (std::string line; std::getline(lines, line);) {
    const nlohmann::json object = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(object.is_discarded()) << "not JSON: " << line;
    if (object.contains("dropped_lines")) {
      dropped += object.at("dropped_lines").get<std::uint64_t>();
    } else {
      ++commands;
    }
  }
  // Every command is either in the log or counted as dropped.
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(commands + dropped, kMoreThanTheLogHolds + 1u);
}

// The log's reader has gone (`ptz-sim | head -n1`): one line on stderr says
// so, and the service goes on serving.
TEST_F(PtzSimLog, AClosedLogIsAbandonedAndTheServiceGoesOn) {
  ASSERT_NO_FATAL_FAILURE(StartSim(ptz_test::Stdout::kReaderGone));
  EXPECT_EQ(Hammer(port_, 3), 0);
  EXPECT_EQ(Hammer(port_, 100), 0);
  ASSERT_TRUE(ptz_test::StopSim(sim_)) << sim_.err();
  EXPECT_EQ(sim_.term_signal(), 0);
  const std::string err = sim_.err();
  const std::string said =
      "ptz-sim: the log on stdout failed (Broken pipe); no more log lines are "
      "written, the service goes on\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
  EXPECT_NE(err.find("stopped after 103 commands"), std::string::npos) << err;
}

}  // namespace
