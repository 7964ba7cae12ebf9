// ptz-sim's HTTP side against careless and hostile clients
// (peers/http_client.py, raw sockets): slow ones that trickle their
// headers, oversized and encoded requests, pipelined ones.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;

// The HTTP peer in `mode` against the control plane on `port`.
bool StartPeer(ptz_test::Subprocess& peer, const std::string& mode, int port,
               const std::vector<std::string>& more = {}) {
  std::vector<std::string> argv = {
      "python3", ptz_test::EnvOr("PTZ_HTTP_CLIENT", "peers/http_client.py"),
      mode, std::to_string(port)};
  argv.insert(argv.end(), more.begin(), more.end());
  // The system's python3, which has the standard library alone to need.
  return peer.Start("/usr/bin/python3", argv);
}

class PtzSimHttp : public testing::Test {
 protected:
  void SetUp() override {
    ports_ = ptz_test::StartQuietSim(sim_);
    ASSERT_GT(ports_.http, 0) << sim_.err();
  }
  void TearDown() override { EXPECT_TRUE(ptz_test::StopSim(sim_)); }

  ptz_test::Subprocess sim_;
  ptz_test::Ports ports_;
};

// Each mode checks what it sends and exits 1, saying why, when the control
// plane does not hold: oversized headers (431 or closed), bodies over the
// bound as sent, announced or chunked (413), encoded bodies and form data
// (415), nothing of them applied; three requests in one write answered in
// order, each applied; a viewer that hangs up while its stream waits for
// events gives its place up at once, and so does a wait for a call.
TEST_F(PtzSimHttp, OversizedEncodedPipelinedAndHungUpRequests) {
  for (const char* mode : {"bombs", "pipeline", "hangup"}) {
    SCOPED_TRACE(mode);
    ptz_test::Subprocess peer;
    ASSERT_TRUE(StartPeer(peer, mode, ports_.http));
    ASSERT_TRUE(peer.Wait(60s)) << peer.out();
    EXPECT_EQ(peer.exit_code(), 0) << peer.out() << peer.err();
  }
}

// 300 connections to each address, past the cap of 256, trickle a header
// byte every 1.5 s: health still answers within 1 s every time, on both
// addresses, and SIGTERM stops ptz-sim at once with them open.
TEST_F(PtzSimHttp, TricklingClientsLockNobodyOutNorHoldUpTheStop) {
  ptz_test::Subprocess peer;
  ASSERT_TRUE(StartPeer(peer, "trickle", ports_.http, {"300", "4"}));
  ASSERT_TRUE(peer.WaitForOutput("\"failures\"", 40s, false))
      << peer.out() << peer.err();
  EXPECT_NE(peer.out().find("\"failures\": []"), std::string::npos)
      << peer.out();
  const auto asked = std::chrono::steady_clock::now();
  sim_.Signal(SIGTERM);
  ASSERT_TRUE(sim_.Wait(10s));
  const auto took = std::chrono::steady_clock::now() - asked;
  EXPECT_EQ(sim_.exit_code(), 0) << sim_.err();
  EXPECT_LT(took, 3s) << "the stop waited for the trickling clients";
  EXPECT_TRUE(peer.Wait(30s));
  EXPECT_EQ(peer.exit_code(), 0) << peer.out();
}

}  // namespace
