// ptz-sim under load: 4 concurrent clients, each on its own connection,
// 2,000 calls each. No call may fail or go missing, and ptz-sim's memory
// must stay flat from the first thousand calls to the last.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

#if defined(__SANITIZE_ADDRESS__)
// ASan holds freed memory in quarantine, so growth there says nothing; the
// plain build measures it.
constexpr bool kMemoryIsMeasurable = false;
#else
constexpr bool kMemoryIsMeasurable = true;
#endif

constexpr int kClients = 4;
constexpr int kCallsPerClient = 2000;

long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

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
  ptz_test::Subprocess sim;
  ASSERT_TRUE(sim.Start(ptz_test::SimPath(),
                        {"ptz-sim", "--port", "0", "--delay", "pan=20000"}));
  ASSERT_TRUE(sim.WaitForOutput("\n", 10s)) << sim.err();
  const int port = ptz_test::ListeningPort(sim.err());
  ASSERT_GT(port, 0) << sim.err();
  auto stub = kpdentry::KesPtzDriverEntry::NewStub(grpc::CreateChannel(
      "localhost:" + std::to_string(port), grpc::InsecureChannelCredentials()));

  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 300ms);
  kpdentry::MoveRequest pan;
  pan.set_direction(kpdentry::posi);
  kpdentry::KpdCommonReply reply;
  EXPECT_EQ(stub->kpdPan(&context, pan, &reply).error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
  EXPECT_TRUE(
      sim.WaitForOutput("#1 kpdPan posi → cancelled by the caller", 10s, false))
      << sim.out();
  EXPECT_EQ(Call(*stub, 5).error_code(),
            grpc::StatusCode::OK);  // a reset, logged
  ASSERT_TRUE(sim.WaitForOutput("#2 kpdReset", 10s, false)) << sim.out();
  EXPECT_NE(sim.out().find("#1 kpdPan posi → cancelled by the caller, not "
                           "carried out | pan +0.0° |"),
            std::string::npos)
      << sim.out();
  sim.Signal(SIGTERM);
  ASSERT_TRUE(sim.Wait(10s));
  EXPECT_EQ(sim.exit_code(), 0);
}

TEST(PtzSimLoad, ConcurrentClientsLoseNothingAndMemoryStaysFlat) {
  ptz_test::Subprocess sim;
  ASSERT_TRUE(sim.Start(ptz_test::SimPath(), {"ptz-sim", "--port", "0"}));
  ASSERT_TRUE(sim.WaitForOutput("\n", 10s)) << sim.err();
  const int port = ptz_test::ListeningPort(sim.err());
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
        if (++calls == 1000) rss_after_first_thousand = ResidentKiB(sim.pid());
      }
    });
  }
  for (std::thread& client : clients) client.join();
  const long rss_at_end = ResidentKiB(sim.pid());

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
  if (!kMemoryIsMeasurable) return;
  EXPECT_LT(rss_at_end - rss_after_first_thousand.load(), 2048)
      << "ptz-sim grew from " << rss_after_first_thousand.load() << " KiB to "
      << rss_at_end << " KiB";
}

}  // namespace
