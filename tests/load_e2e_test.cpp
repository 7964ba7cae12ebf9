// ptz-sim under load: 4 concurrent clients, each on its own connection,
// 2,000 calls each. No call may fail or go missing, and ptz-sim's memory
// must stay flat from the first thousand calls to the last. And the same
// kind of load while its log is stalled or closed: calls must not notice.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"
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

TEST(PtzSimLoad, ConcurrentClientsLoseNothingAndMemoryStaysFlat) {
  ptz_test::Subprocess sim;
  const int port = ptz_test::StartSim(sim, {"--port", "0"});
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

}  // namespace

namespace {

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
