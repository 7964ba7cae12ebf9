// A call held by an injected delay whose caller gives up: the command is
// dropped, not carried out late, and the log says so.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Call;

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

}  // namespace
