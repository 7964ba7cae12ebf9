// A call held by an injected delay whose caller gives up: the command is
// dropped, not carried out late, and the log says how the caller gave up.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/sim_load.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using ptz_test::Call;

// A caller that gives up during an injected delay: the command is dropped,
// not carried out late, and the log tells a deadline that passed (code 4,
// as the caller saw it) from a call the caller cancelled (code 1).
TEST(PtzSimDelay, ACommandTheCallerGaveUpOnIsNotCarriedOut) {
  struct Case {
    const char* format;
    bool cancel;          // the caller cancels, rather than its deadline pass
    const char* gave_up;  // the first command's log line starts so
    const char* next;     // the second command's
  };
  const Case cases[] = {
      {"text", false,
       "#1 kpdPan posi → the caller's deadline passed, not carried out | "
       "pan +0.0° |",
       "#2 kpdReset"},
      {"json", false,
       R"({"n":1,"method":"kpdPan","argument":"posi","direction":2,)"
       R"("ok":false,"code":4,)"
       R"("message":"Deadline Exceeded",)"
       R"("state":false,"unit":{"pan":0.0,)",
       R"({"n":2,"method":"kpdReset")"},
      {"text", true,
       "#1 kpdPan posi → cancelled by the caller, not carried out | pan +0.0° "
       "|",
       "#2 kpdReset"},
      {"json", true,
       R"({"n":1,"method":"kpdPan","argument":"posi","direction":2,)"
       R"("ok":false,"code":1,)"
       R"("message":"CANCELLED","state":false,)"
       R"("unit":{"pan":0.0,)",
       R"({"n":2,"method":"kpdReset")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.format) + (c.cancel ? ", cancelled" : ", late"));
    ptz_test::Subprocess sim;
    const int port =
        ptz_test::StartSim(sim, {"--port", "0", "--http-port", "0", "--delay",
                                 "pan=20000", "--log-format", c.format});
    ASSERT_GT(port, 0) << sim.err();
    auto stub = kpdentry::KesPtzDriverEntry::NewStub(
        grpc::CreateChannel("localhost:" + std::to_string(port),
                            grpc::InsecureChannelCredentials()));

    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!c.cancel) {
      context.set_deadline(std::chrono::system_clock::now() + 300ms);
    }
    std::thread canceller([&context, cancel = c.cancel] {
      std::this_thread::sleep_for(300ms);
      if (cancel) context.TryCancel();
    });
    kpdentry::MoveRequest pan;
    pan.set_direction(kpdentry::posi);
    kpdentry::KpdCommonReply reply;
    const grpc::Status status = stub->kpdPan(&context, pan, &reply);
    EXPECT_EQ(status.error_code(), c.cancel
                                       ? grpc::StatusCode::CANCELLED
                                       : grpc::StatusCode::DEADLINE_EXCEEDED);
    // What the JSON log keeps is what the caller got.
    EXPECT_EQ(status.error_message(),
              c.cancel ? "CANCELLED" : "Deadline Exceeded");
    canceller.join();
    EXPECT_TRUE(sim.WaitForOutput(c.gave_up, 10s, false)) << sim.out();
    EXPECT_EQ(Call(*stub, 5).error_code(),
              grpc::StatusCode::OK);  // a reset, logged
    ASSERT_TRUE(sim.WaitForOutput(c.next, 10s, false)) << sim.out();
    EXPECT_TRUE(ptz_test::StopSim(sim)) << sim.err();
  }
}

}  // namespace
