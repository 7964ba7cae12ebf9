// The faults and delays ptz-sim injects: countdowns, restore, and the names
// and codes they take.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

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
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    ASSERT_TRUE(table.TakeFailure("kpdLight", &code, &message));
    EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(message, "lamp");
  }
  EXPECT_FALSE(table.TakeFailure("kpdLight", &code, &message));
  EXPECT_EQ(table.DelayOf("kpdLight"), 50ms);  // the delay outlives it
  EXPECT_FALSE(table.Snapshot().at("kpdLight").fail);

  // Until cleared: every call fails.
  table.SetFailure("kpdPan", grpc::StatusCode::ABORTED, "", std::nullopt);
  for (int call = 0; call < 5; ++call) {
    EXPECT_TRUE(table.TakeFailure("kpdPan", &code, &message));
  }
  table.ClearFailure("kpdPan");
  EXPECT_FALSE(table.TakeFailure("kpdPan", &code, &message));
  table.ClearDelay("kpdLight");
  EXPECT_EQ(table.Snapshot().count("kpdLight"), 0u);  // nothing left of it
  EXPECT_EQ(table.Snapshot().count("kpdPan"), 0u);

  table.ClearFailure("kpdTilt");
  table.Restore();
  ASSERT_EQ(table.Snapshot().size(), 1u);
  EXPECT_TRUE(table.TakeFailure("kpdTilt", &code, &message));
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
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
