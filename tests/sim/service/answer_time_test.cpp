// When the driver service answers: the command is carried out as the call
// comes, and the answer sent as long after it on the clock as the unit's
// driver takes.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/service/service_rig.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::ClockMode;
using ptz_sim::Fault;
using ptz_test::Hold;
using ptz_test::Rig;

// The driver's answer time: the command is carried out as the call comes,
// the answer sent that much later on the clock (after a reset's travel
// where it is answered once home); a caller that gives up first finds it
// carried out all the same.
TEST(SimService, AnswerTimesComeAfterTheCommandIsCarriedOut) {
  struct Case {
    const char* name;
    ClockMode clock;
    const char* method;  // kpdLight on, or kpdReset from pan 120
    std::int64_t answer_ms;
    std::vector<Fault> faults;
    std::chrono::milliseconds deadline;
    grpc::StatusCode code;
    std::int64_t clock_after_ms;  // on a manual clock
  } cases[] = {
      {"answered 250 ms later",
       ClockMode::kManual,
       "kpdLight",
       250,
       {},
       30000ms,
       grpc::StatusCode::OK,
       250},
      {"held first, then its answer time",
       ClockMode::kManual,
       "kpdLight",
       250,
       {Hold(300ms)},
       30000ms,
       grpc::StatusCode::OK,
       550},
      {"past the caller's deadline: carried out, answered too late",
       ClockMode::kManual,
       "kpdLight",
       5000,
       {},
       2000ms,
       grpc::StatusCode::DEADLINE_EXCEEDED,
       2000},
      {"a reset answered once home: 2 s of pan, then 40 ms",
       ClockMode::kManual,
       "kpdReset",
       40,
       {},
       30000ms,
       grpc::StatusCode::OK,
       2040},
      {"on a real clock, on a timer",
       ClockMode::kReal,
       "kpdLight",
       100,
       {},
       30000ms,
       grpc::StatusCode::OK,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ptz_sim::UnitProfile profile;
    profile.answer_ms[c.method] = c.answer_ms;
    profile.reset_travels = true;
    profile.reset_answers_when_home = true;
    Rig rig(c.clock, profile);
    rig.faults.SetEntries(c.method, c.faults);
    ptz_sim::UnitPreset at;
    at.pan = 120;
    rig.unit.Put(at);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + c.deadline);
    kpdentry::KpdCommonReply reply;
    const auto asked = std::chrono::steady_clock::now();
    grpc::Status status;
    if (std::string(c.method) == "kpdLight") {
      kpdentry::BoolRequest request;
      request.set_state(true);
      status = rig.stub->kpdLight(&context, request, &reply);
      EXPECT_TRUE(rig.unit.State().light);  // carried out, however it ended
    } else {
      status = rig.stub->kpdReset(&context, kpdentry::KpdNullRequest(), &reply);
      EXPECT_EQ(rig.unit.State().pan.position, 0.0);
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    EXPECT_EQ(reply.state(), c.code == grpc::StatusCode::OK);
    const std::vector<nlohmann::json> kept = rig.Kept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].value("ok", false), c.code == grpc::StatusCode::OK);
    if (c.clock == ClockMode::kManual) {
      EXPECT_EQ(kept[0].value("received", -1), 0);
      // The deadline's row: what was left of it, in 10 ms steps.
      EXPECT_LE(rig.clock.Millis(), c.clock_after_ms);
      EXPECT_GE(rig.clock.Millis(), c.clock_after_ms - 100);
      EXPECT_EQ(kept[0].value("t", -1), rig.clock.Millis());
    } else {
      EXPECT_GE(took, std::chrono::milliseconds(c.answer_ms));
    }
    EXPECT_EQ(rig.service->cancelled(), 0u);
    EXPECT_EQ(rig.service->in_flight(), 0u);
  }
}

}  // namespace
