// The driver service in-process, over gRPC's in-process channel: how each
// call ends (served, refused by the unit, failed or refused by a fault,
// held within or past its caller's deadline, cancelled by its caller or by
// the shutdown), what the caller gets, what the unit does and what the
// history keeps. When answers come: answer_time_test.cpp.
#include "sim/service/sim_service.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/service/fault_entries.h"
#include "sim/service/service_rig.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::ClockMode;
using ptz_sim::Fault;
using ptz_test::Failure;
using ptz_test::Hold;
using ptz_test::Refusal;
using ptz_test::Rig;

TEST(SimService, EachEndingAsTheCallerAndTheHistorySeeIt) {
  struct Case {
    const char* name;
    std::vector<Fault> light_faults;
    std::optional<std::chrono::milliseconds> deadline;  // none: no deadline
    grpc::StatusCode code;
    const char* message;  // the caller's
    bool state;           // the reply's
    bool light_after;     // whether the command was carried out
    std::int64_t clock_after_ms;
    const char* kept_message;  // "" when the call is kept as ok
  } cases[] = {
      {"served", {}, std::nullopt, grpc::StatusCode::OK, "", true, true, 0, ""},
      {"failed by a fault",
       {Failure(grpc::StatusCode::UNAVAILABLE, "lamp driver offline")},
       std::nullopt,
       grpc::StatusCode::UNAVAILABLE,
       "lamp driver offline",
       false,
       false,
       0,
       "lamp driver offline"},
      {"refused by a fault: answered as the unit answers at a limit",
       {Refusal()},
       std::nullopt,
       grpc::StatusCode::OK,
       "",
       false,
       false,
       0,
       ""},
      {"held within its deadline: the clock moves on by the hold",
       {Hold(500ms)},
       30000ms,
       grpc::StatusCode::OK,
       "",
       true,
       true,
       500,
       ""},
      {"held past its deadline: the clock moves on to it, nothing is done",
       {Hold(60000ms)},
       2000ms,
       grpc::StatusCode::DEADLINE_EXCEEDED,
       "Deadline Exceeded",
       false,
       false,
       2000,
       "Deadline Exceeded"},
      {"a hold and then a failure",
       {[] {
         Fault f = Failure(grpc::StatusCode::INTERNAL, "lamp burnt out");
         f.delay = 300ms;
         return f;
       }()},
       30000ms,
       grpc::StatusCode::INTERNAL,
       "lamp burnt out",
       false,
       false,
       300,
       "lamp burnt out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(ClockMode::kManual);
    rig.faults.SetEntries(ptz_protocol::kLightMethod, c.light_faults);
    grpc::ClientContext context;
    const auto asked = std::chrono::steady_clock::now();
    if (c.deadline) {
      context.set_deadline(std::chrono::system_clock::now() + *c.deadline);
    }
    kpdentry::BoolRequest request;
    request.set_state(true);
    kpdentry::KpdCommonReply reply;
    const grpc::Status status = rig.stub->kpdLight(&context, request, &reply);
    // Real time the call took to reach the service, which its deadline
    // spent before the service saw it: load stretches it.
    const std::int64_t in_flight_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - asked)
            .count();

    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
    EXPECT_EQ(reply.state(), c.state);
    EXPECT_EQ(rig.unit.State().light, c.light_after);
    // A hold moves the clock exactly, and so does a deadline: what is left
    // of it when the service sees the call, rounded up to the step gRPC
    // sends it in (10 ms here), unless getting here took longer than that.
    const bool to_deadline = c.code == grpc::StatusCode::DEADLINE_EXCEEDED;
    EXPECT_GE(rig.clock.Millis(),
              c.clock_after_ms - (to_deadline ? in_flight_ms : 0));
    EXPECT_LE(rig.clock.Millis(), c.clock_after_ms);
    const std::vector<nlohmann::json> kept = rig.Kept();
    ASSERT_EQ(kept.size(), 1u);
    const bool kept_ok = std::string(c.kept_message).empty();
    EXPECT_EQ(kept[0].value("ok", !kept_ok), kept_ok) << kept[0];
    if (!kept_ok) {
      EXPECT_EQ(kept[0].value("code", 0), static_cast<int>(c.code));
      EXPECT_EQ(kept[0].value("message", ""), c.kept_message);
    }
    EXPECT_EQ(kept[0].value("t", -1), rig.clock.Millis());
    EXPECT_EQ(rig.service->cancelled(),
              c.code == grpc::StatusCode::DEADLINE_EXCEEDED ? 1u : 0u);
  }
}

// What is left of a caller's deadline as the service sees it, a little less
// than the caller's gRPC sent (the call took real time to arrive), or a
// fraction of a millisecond more (gRPC keeps a deadline rounded up).
TEST(SimService, ACallersBudgetIsWhatItsTimeoutSaid) {
  using std::chrono::microseconds;
  const struct {
    const char* name;
    microseconds left;
    std::int64_t budget_ms;
  } cases[] = {
      {"none left", microseconds(0), 0},
      {"past it", microseconds(-5000), 0},
      {"under a second: whole milliseconds up", microseconds(499200), 500},
      {"30 s, 0.3 ms on the way", microseconds(29999700), 30000},
      {"30 s, 50 ms on the way", microseconds(29950000), 30000},
      {"30 s, kept rounded up", microseconds(30000600), 30000},
      {"30.1 s sent: a tenth counts", microseconds(30099500), 30100},
      {"2 s, 5 ms on the way", microseconds(1995000), 2000},
      {"2 s, kept rounded up", microseconds(2000400), 2000},
      {"a second exactly, late", microseconds(999500), 1000},
      {"150 s, late", microseconds(149500000), 150000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptz_sim::CallerBudgetMs(c.left), c.budget_ms);
  }
}

TEST(SimService, TheUnitsOwnNoIsAnsweredNotFailed) {
  Rig rig(ClockMode::kManual);
  grpc::ClientContext context;
  kpdentry::MoveRequest request;
  request.set_direction(static_cast<kpdentry::Direction>(7));
  kpdentry::KpdCommonReply reply;
  reply.set_state(true);
  EXPECT_TRUE(rig.stub->kpdPan(&context, request, &reply).ok());
  EXPECT_FALSE(reply.state());
  const std::vector<nlohmann::json> kept = rig.Kept();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(kept[0].value("ok", false));
  EXPECT_FALSE(kept[0].value("state", true));
}

TEST(SimService, ACancelledCallIsNotCarriedOut) {
  struct Case {
    const char* name;
    bool by_shutdown;
    grpc::StatusCode code;  // the caller's
    // What the history keeps: the caller's message, or, for the shutdown,
    // what a caller over TCP gets (an in-process one gets the transport's).
    const char* kept_message;
  } cases[] = {
      {"by its caller", false, grpc::StatusCode::CANCELLED, nullptr},
      {"by the shutdown", true, grpc::StatusCode::UNAVAILABLE,
       "Cancelling all calls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A real clock's hold waits on a timer, which a cancel ends.
    Rig rig(ClockMode::kReal);
    rig.faults.SetDelay(ptz_protocol::kLightMethod, 60000ms);
    grpc::ClientContext context;
    kpdentry::BoolRequest request;
    request.set_state(true);
    kpdentry::KpdCommonReply reply;
    std::promise<grpc::Status> ended;
    rig.stub->async()->kpdLight(
        &context, &request, &reply,
        [&ended](grpc::Status status) { ended.set_value(status); });
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (rig.service->received() == 0 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_EQ(rig.service->received(), 1u);
    if (c.by_shutdown) {
      rig.service->BeginShutdown();
      rig.server->Shutdown(std::chrono::system_clock::now());
    } else {
      context.TryCancel();
    }
    std::future<grpc::Status> ending = ended.get_future();
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);
    const grpc::Status status = ending.get();
    EXPECT_EQ(status.error_code(), c.code);
    // The service keeps the call once its timer has seen the cancel.
    while (rig.Kept().empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(1ms);
    }
    const std::vector<nlohmann::json> kept = rig.Kept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_FALSE(kept[0].value("ok", true));
    EXPECT_EQ(kept[0].value("code", 0), static_cast<int>(c.code));
    EXPECT_EQ(kept[0].value("message", ""), c.kept_message != nullptr
                                                ? c.kept_message
                                                : status.error_message());
    EXPECT_FALSE(rig.unit.State().light);
    EXPECT_EQ(rig.service->cancelled(), 1u);
    EXPECT_EQ(rig.service->served(), 0u);
  }
}

// The service's changes as the history keeps them: a restart while it is
// down already moves its return, and is no second "down".
TEST(SimService, ARestartWhileDownIsNoSecondDown) {
  Rig rig(ClockMode::kManual);
  rig.service->RecordServiceEvent(false, 3000);
  rig.service->RecordServiceEvent(false, 5000);
  rig.service->RecordServiceEvent(true, std::nullopt);
  rig.service->RecordServiceEvent(false, 9000);
  std::vector<std::string> events;
  for (const nlohmann::json& kept : rig.Kept()) {
    events.push_back(kept.value("event", "?"));
  }
  EXPECT_EQ(events, (std::vector<std::string>{"down", "up", "down"}));
}

}  // namespace
