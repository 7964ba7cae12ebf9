// What the control plane's in-process tests share: requests made as the
// HTTP server hands them, answers read as the server reads them, and a
// control plane over real parts (unit, fault table, history) under a clock
// the test moves. Each test file tests the handlers of one source file;
// what only a socket shows is in the end-to-end suite.
#ifndef TESTS_SIM_CONTROL_CONTROL_PLANE_FIXTURE_H_
#define TESTS_SIM_CONTROL_CONTROL_PLANE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/control/control_plane.h"
#include "sim/history/call_history.h"
#include "sim/history/kept_calls.h"
#include "sim/service/fault_table.h"
#include "sim/service/service_switch.h"
#include "sim/unit/ptz_unit.h"
#include "support/json_checks.h"

namespace ptz_test {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ptz_sim::HttpFields;
using ptz_sim::HttpRequest;
using ptz_sim::HttpResponse;

inline constexpr int kHttpPort = 48058;
// A second port serving the same control plane, as `ptz-sim run --watch` has.
inline constexpr int kWatchPort = 48100;
inline const HttpFields kJson = {{"Host", "127.0.0.1:48058"},
                                 {"Content-Type", "application/json"}};

// A request as the server hands it: the query split off and read into
// parameters.
inline HttpRequest Request(const std::string& method, const std::string& target,
                           const std::string& body = "",
                           const HttpFields& headers = kJson) {
  HttpRequest req;
  req.method = method;
  req.headers = headers;
  req.body = body;
  const std::size_t query = target.find('?');
  req.path = target.substr(0, query);
  if (query != std::string::npos) {
    std::string rest = target.substr(query + 1);
    while (!rest.empty()) {
      const std::string pair = rest.substr(0, rest.find('&'));
      rest.erase(0, pair.size() + 1);
      const std::size_t equals = pair.find('=');
      req.params.emplace_back(
          pair.substr(0, equals),
          equals == std::string::npos ? "" : pair.substr(equals + 1));
    }
  }
  return req;
}

// The answer's body; a streamed one read to its end, as the server would.
inline std::string BodyOf(const HttpResponse& res) {
  if (!res.stream) return res.body;
  ptz_sim::HttpStream stream = res.stream;
  std::string body;
  std::string chunk;
  for (int piece = 0; piece < 100000 && stream(&chunk); ++piece) {
    body += chunk;
    chunk.clear();
  }
  return body;
}

inline ptz_sim::FaultPlan FlagFaults() {
  ptz_sim::FaultPlan plan;
  ptz_sim::Fault fault;
  fault.kind = ptz_sim::FaultKind::kFail;
  fault.code = grpc::StatusCode::INTERNAL;
  fault.message = "from the flags";
  plan["kpdTilt"].entries = {fault};
  return plan;
}

struct Row {
  const char* what;
  const char* method;
  std::string target;
  std::string body;
  int status;
  const char* says;  // in the answer's body
  HttpFields headers = kJson;
};

inline void Check(ptz_sim::ControlPlane& control, const Row& row) {
  SCOPED_TRACE(row.what);
  const HttpResponse res =
      control.Handle(Request(row.method, row.target, row.body, row.headers));
  ptz_test::ExpectJsonAnswer(res.status, BodyOf(res), res.headers, row.status,
                             row.says);
  EXPECT_EQ(res.content_type, "application/json");
}

class ControlPlaneTest : public testing::Test {
 protected:
  // Time is the test's on either clock: a real clock reads now_.
  explicit ControlPlaneTest(
      ptz_sim::ClockMode clock = ptz_sim::ClockMode::kReal)
      : clock_(clock, [this] { return now_; }) {
    history_.SetListener([this](const std::string&, const std::string& json) {
      control_.CallAnswered(json);
    });
    control_.set_ports(48057, kHttpPort, kWatchPort);
  }

  HttpResponse Send(const HttpRequest& req) { return control_.Handle(req); }
  Json Get(const std::string& target) {
    const HttpResponse res = Send(Request("GET", target, "", {kJson[0]}));
    const std::string body = BodyOf(res);
    EXPECT_EQ(res.status, 200) << target << ": " << body;
    return Json::parse(body, nullptr, false);
  }
  // Each of `rows` answered as it says, after one call and half a second
  // of the unit panning, and none of them taking: the faults the command
  // line's, no delays, the unit where it was, the history as it was, the
  // clock as it runs.
  template <std::size_t N>
  void ExpectNothingTakes(const Row (&rows)[N]) {
    Call("kpdPan");
    unit_.Move(ptz_sim::Axis::kPan, 2);
    now_ += std::chrono::milliseconds(500);
    const Json unit_before = Get("/api/state").at("unit");
    for (const Row& row : rows) Check(control_, row);
    EXPECT_EQ(Get("/api/faults"),
              Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                          R"("message":"from the flags"}})"));
    EXPECT_EQ(Get("/api/delays"), Json::object());
    const Json state = Get("/api/state");
    EXPECT_EQ(state.at("unit"), unit_before);
    EXPECT_EQ(state.at("calls"), 1);
    EXPECT_EQ(state.at("t"), 500);
    EXPECT_EQ(Get("/api/calls").at("calls").size(), 1u);
  }

  // A call answered, as the service records it.
  void Call(const std::string& method) {
    ++received_;
    history_.Add(Kept(method, nlohmann::ordered_json{{"n", received_.load()},
                                                     {"method", method}}
                                  .dump()));
  }

  std::chrono::steady_clock::time_point now_{};
  ptz_sim::SimClock clock_;
  ptz_sim::PtzUnit unit_{[this] { return clock_.Now(); }};
  ptz_sim::FaultTable faults_{FlagFaults()};
  ptz_sim::CallHistory history_;
  std::atomic<std::uint64_t> received_{0};
  // The driver service's switch, its hooks writing what they do in
  // service_said_ ("stop ", "serve ", "home ", "set@T ").
  std::string service_said_;
  ptz_sim::ServiceSwitch service_{
      clock_,
      {[this] { service_said_ += "stop "; },
       [this](std::string*, const std::function<void()>& listening) {
         service_said_ += "serve ";
         listening();
         return true;
       },
       [this] { service_said_ += "home "; },
       [](const ptz_sim::ServiceSwitch::Status&) {},
       [this](std::int64_t at_ms) {
         service_said_ += "set@" + std::to_string(at_ms) + " ";
       }}};
  ptz_sim::ControlPlane control_{ptz_sim::ControlTargets{
      &unit_, &faults_, &history_, [this] { return received_.load(); }, &clock_,
      0, 0, 0, 4242, "0123abcd", &service_, [this] { return now_; }}};
};

// A request that waits: its answer, once known, as the server would ask for
// it; nothing when it is not known yet.
inline bool AnswerOf(HttpResponse& waiting, HttpResponse* answer) {
  return waiting.wait && waiting.wait(answer);
}

class ManualClockControlTest : public ControlPlaneTest {
 protected:
  ManualClockControlTest() : ControlPlaneTest(ptz_sim::ClockMode::kManual) {}
};

}  // namespace ptz_test

#endif  // TESTS_SIM_CONTROL_CONTROL_PLANE_FIXTURE_H_
