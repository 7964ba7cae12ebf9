// The faults and delays ptz-sim injects: countdowns, restore, and the names
// and codes they take.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fault_table.h"

namespace {

using namespace std::chrono_literals;

// Faults set for a number of calls run out; what the command line set comes
// back with Restore().
TEST(FaultTable, FailuresCountDownAndRestore) {
  ptz_sim::FaultPlan initial;
  initial["kpdTilt"].fail = true;
  initial["kpdTilt"].code = grpc::StatusCode::INTERNAL;
  ptz_sim::FaultTable table(initial);

  table.SetFailure("kpdLight", grpc::StatusCode::UNAVAILABLE, "lamp", 2);
  table.SetDelay("kpdLight", 50ms);
  ptz_sim::FaultHit hit;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(table.TakeFault("kpdLight", "on", &hit));
    EXPECT_EQ(hit.code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(hit.message, "lamp");
    EXPECT_FALSE(hit.refuse);
  }
  EXPECT_FALSE(table.TakeFault("kpdLight", "on", &hit));
  EXPECT_EQ(table.DelayOf("kpdLight"), 50ms);  // the delay outlives it
  EXPECT_FALSE(table.Snapshot().at("kpdLight").fail);

  // Until cleared: every call fails.
  table.SetFailure("kpdPan", grpc::StatusCode::ABORTED, "", std::nullopt);
  for (int call = 0; call < 5; ++call) {
    EXPECT_TRUE(table.TakeFault("kpdPan", "posi", &hit));
  }
  table.ClearFailure("kpdPan");
  EXPECT_FALSE(table.TakeFault("kpdPan", "posi", &hit));
  table.ClearDelay("kpdLight");
  EXPECT_EQ(table.Snapshot().count("kpdLight"), 0u);  // nothing left of it
  EXPECT_EQ(table.Snapshot().count("kpdPan"), 0u);

  table.ClearFailure("kpdTilt");
  table.Restore();
  ASSERT_EQ(table.Snapshot().size(), 1u);
  EXPECT_TRUE(table.TakeFault("kpdTilt", "stop", &hit));
  EXPECT_EQ(hit.code, grpc::StatusCode::INTERNAL);
}

// Which calls a fault hits: only those with its argument, once `after` of
// them have been served, `times` of them; a refusal answers instead of a
// failure. Each row is a fault and the calls made, with which were hit.
TEST(FaultTable, AFaultHitsTheCallsItMatches) {
  struct Case {
    const char* what;
    ptz_sim::Fault fault;
    std::vector<std::string> arguments;  // the calls of kpdLight, in order
    std::string hit;                     // per call: 'x' hit, '.' served
  };
  auto fault = [](std::optional<std::string> argument, std::uint64_t after,
                  std::optional<std::uint64_t> times, bool refuse = false) {
    ptz_sim::Fault f;
    f.fail = true;
    f.code = grpc::StatusCode::UNAVAILABLE;
    f.argument = std::move(argument);
    f.after = after;
    f.times = times;
    f.refuse = refuse;
    return f;
  };
  const Case cases[] = {
      {"every call", fault(std::nullopt, 0, std::nullopt),
       {"on", "off", "on"}, "xxx"},
      {"lamp-on calls only", fault("on", 0, std::nullopt),
       {"on", "off", "on", "off"}, "x.x."},
      {"twice after three good ones", fault("on", 3, 2),
       {"on", "off", "on", "on", "off", "on", "on", "on"}, ".....xx."},
      {"after two, until cleared", fault(std::nullopt, 2, std::nullopt),
       {"off", "off", "off", "on"}, "..xx"},
      {"a refusal, once", fault("off", 0, 1, true), {"on", "off", "off"},
       ".x."},
      {"an argument no call has", fault("ON", 0, std::nullopt), {"on", "off"},
       ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ptz_sim::FaultTable table;
    table.SetFault("kpdLight", c.fault);
    std::string hits;
    for (const std::string& argument : c.arguments) {
      ptz_sim::FaultHit hit;
      const bool took = table.TakeFault("kpdLight", argument, &hit);
      hits += took ? 'x' : '.';
      if (took) {
        EXPECT_EQ(hit.refuse, c.fault.refuse);
      }
      ptz_sim::FaultHit other;
      EXPECT_FALSE(table.TakeFault("kpdPan", argument, &other));
    }
    EXPECT_EQ(hits, c.hit);
  }
}

TEST(FaultTable, NamesAndCodesAsTheFlagsTakeThem) {
  struct Case {
    const char* text;
    const char* method;  // nullptr: no method
  };
  for (const Case& c : {Case{"kpdPan", "kpdPan"}, Case{"pan", "kpdPan"},
                        Case{"LIGHT", "kpdLight"}, Case{"KpdReset", "kpdReset"},
                        Case{"spin", nullptr}, Case{"", nullptr},
                        Case{"kpd", nullptr}}) {
    SCOPED_TRACE(c.text);
    std::string method;
    EXPECT_EQ(ptz_sim::MethodName(c.text, &method), c.method != nullptr);
    if (c.method != nullptr) {
      EXPECT_EQ(method, c.method);
    }
  }
  struct Code {
    const char* text;
    int code;  // 0: not a failure code
  };
  for (const Code& c :
       {Code{"14", 14}, Code{"014", 14}, Code{"unavailable", 14},
        Code{"DATA_LOSS", 15}, Code{"1", 1}, Code{"16", 16}, Code{"0", 0},
        Code{"OK", 0}, Code{"17", 0}, Code{"-1", 0}, Code{"", 0},
        Code{"99999999999", 0}}) {
    SCOPED_TRACE(c.text);
    grpc::StatusCode code = grpc::StatusCode::OK;
    EXPECT_EQ(ptz_sim::FailureCode(c.text, &code), c.code != 0);
    if (c.code != 0) {
      EXPECT_EQ(static_cast<int>(code), c.code);
    }
  }
}

}  // namespace
