// The faults and delays ptz-sim injects: countdowns, restore, and the names
// and codes they take.
#include "sim/service/fault_table.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "sim/service/fault_entries.h"

namespace {

using namespace std::chrono_literals;

// What the calls carry, as the service hands them over: the lamp's on and
// off, and a pan's and a tilt's direction.
constexpr std::int64_t kOn = 1;
constexpr std::int64_t kOff = 0;
constexpr std::int64_t kPosi = 2;
constexpr std::int64_t kStop = 1;

// Entries set for a number of calls run out; the plain delay outlives them;
// what the command line set comes back with Restore().
TEST(FaultTable, FailuresCountDownAndRestore) {
  ptz_sim::FaultPlan initial;
  ptz_sim::Fault internal;
  internal.kind = ptz_sim::FaultKind::kFail;
  internal.code = grpc::StatusCode::INTERNAL;
  initial["kpdTilt"].entries = {internal};
  ptz_sim::FaultTable table(initial);

  table.SetEntries("kpdLight", {ptz_test::Failure(grpc::StatusCode::UNAVAILABLE,
                                                  "lamp", 2)});
  table.SetDelay("kpdLight", 50ms);
  ptz_sim::FaultHit hit;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    EXPECT_EQ(table.HoldOf("kpdLight", kOn), 50ms);
    ASSERT_TRUE(table.TakeFault("kpdLight", kOn, false, &hit));
    EXPECT_EQ(hit.code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(hit.message, "lamp");
    EXPECT_EQ(hit.kind, ptz_sim::FaultKind::kFail);
  }
  EXPECT_FALSE(table.TakeFault("kpdLight", kOn, false, &hit));
  EXPECT_EQ(table.HoldOf("kpdLight", kOn), 50ms);  // the delay outlives it
  EXPECT_TRUE(table.Snapshot().at("kpdLight").entries.empty());

  // Until cleared: every call fails.
  table.SetEntries("kpdPan",
                   {ptz_test::Failure(grpc::StatusCode::ABORTED, "")});
  for (int call = 0; call < 5; ++call) {
    EXPECT_TRUE(table.TakeFault("kpdPan", kPosi, false, &hit));
  }
  table.ClearFailure("kpdPan");
  EXPECT_FALSE(table.TakeFault("kpdPan", kPosi, false, &hit));
  table.ClearDelay("kpdLight");
  EXPECT_EQ(table.Snapshot().count("kpdLight"), 0u);  // nothing left of it
  EXPECT_EQ(table.Snapshot().count("kpdPan"), 0u);

  table.ClearFailure("kpdTilt");
  table.Restore();
  ASSERT_EQ(table.Snapshot().size(), 1u);
  EXPECT_TRUE(table.TakeFault("kpdTilt", kStop, false, &hit));
  EXPECT_EQ(hit.code, grpc::StatusCode::INTERNAL);
}

// One entry of a method's faults, spelt short for the table below.
struct Entry {
  // 'f' fails with 14, 'F' fails with 9, 'r' refuses, 'h' holds, 'd' takes
  // the service down
  char kind;
  int delay_ms = 0;
  std::optional<std::int64_t> argument = std::nullopt;
  std::uint64_t after = 0;
  std::optional<std::uint64_t> times = std::nullopt;
};

ptz_sim::Fault FaultOf(const Entry& e) {
  ptz_sim::Fault fault;
  fault.kind = e.kind == 'h'   ? ptz_sim::FaultKind::kHoldOnly
               : e.kind == 'r' ? ptz_sim::FaultKind::kRefuse
               : e.kind == 'd' ? ptz_sim::FaultKind::kRestart
                               : ptz_sim::FaultKind::kFail;
  fault.down_ms = e.kind == 'd' ? 1500 : 0;
  fault.code = e.kind == 'f'   ? grpc::StatusCode::UNAVAILABLE
               : e.kind == 'F' ? grpc::StatusCode::ABORTED
                               : grpc::StatusCode::OK;
  fault.delay = std::chrono::milliseconds(e.delay_ms);
  fault.argument = e.argument;
  fault.after = e.after;
  fault.times = e.times;
  return fault;
}

// Which calls a method's entries take: the first failure or refusal that
// matches answers, counting the call; a hold comes from the answering entry,
// else the first hold-only entry that matches, else the plain delay. Each
// row is a list of entries and the calls made, with what each call met:
// '.' served, 'f' 14, 'F' 9, 'r' refused, 'd' the service down, each
// followed by its hold in ms when held. A held call is asked for its answer
// as the service asks it, restarts passed over.
TEST(FaultTable, EntriesTakeTheCallsTheyMatchInOrder) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    int plain_delay_ms;
    std::vector<std::int64_t> arguments;  // the calls of kpdLight, in order
    std::string met;                      // per call, space-separated
    std::size_t entries_left;
  };
  const Case cases[] = {
      {"every call", {{'f'}}, 0, {kOn, kOff, kOn}, "f f f", 1},
      {"lamp-on calls only",
       {{'f', 0, kOn}},
       0,
       {kOn, kOff, kOn, kOff},
       "f . f .",
       1},
      {"twice after three good ones",
       {{'f', 0, kOn, 3, 2}},
       0,
       {kOn, kOff, kOn, kOn, kOff, kOn, kOn, kOn},
       ". . . . . f f .",
       0},
      {"after two, until cleared",
       {{'f', 0, std::nullopt, 2}},
       0,
       {kOff, kOff, kOff, kOn},
       ". . f f",
       1},
      {"a refusal, once",
       {{'r', 0, kOff, 0, 1}},
       0,
       {kOn, kOff, kOff},
       ". r .",
       0},
      {"an argument no call has", {{'f', 0, 7}}, 0, {kOn, kOff}, ". .", 1},
      {"lamp-on fails twice while every lamp-off is refused",
       {{'f', 0, kOn, 0, 2}, {'r', 0, kOff}},
       0,
       {kOn, kOff, kOn, kOff, kOn},
       "f r f r .",
       1},
      {"the first that matches answers, the next when it is spent",
       {{'f', 0, std::nullopt, 0, 1}, {'F', 0, std::nullopt, 0, 1}},
       0,
       {kOn, kOn, kOn},
       "f F .",
       0},
      {"one letting calls by leaves them to the next",
       {{'f', 0, std::nullopt, 2}, {'r', 0, kOn}},
       0,
       {kOn, kOff, kOn, kOn},
       "r . f f",
       2},
      {"a hung lamp: held, then served",
       {{'h', 60000, kOn}},
       0,
       {kOn, kOff},
       ".60000 .",
       1},
      {"a hold counts its own calls",
       {{'h', 500, std::nullopt, 1, 2}},
       0,
       {kOn, kOn, kOn, kOn},
       ". .500 .500 .",
       0},
      {"held, then failed",
       {{'f', 200, kOn, 0, 1}},
       0,
       {kOn, kOn},
       "f200 .",
       0},
      {"the calls a failure lets by are not held by its hold",
       {{'f', 200, std::nullopt, 2, 1}},
       0,
       {kOn, kOff, kOn, kOn},
       ". . f200 .",
       0},
      {"the plain delay holds what no entry holds",
       {{'f', 0, kOn}, {'h', 900, kOff, 0, 1}},
       50,
       {kOn, kOff, kOff},
       "f50 .900 .50",
       1},
      {"the answering entry's hold before a hold-only one",
       {{'h', 900}, {'f', 200, kOn}},
       0,
       {kOn, kOff},
       "f200 .900",
       2},
      {"down at the third lamp-on, once",
       {{'d', 0, kOn, 2, 1}},
       0,
       {kOn, kOff, kOn, kOn, kOn},
       ". . . d .",
       0},
      {"a call the service goes down on is held by nothing",
       {{'h', 900}, {'d', 0, kOff, 0, 1}},
       300,
       {kOff, kOn, kOff},
       "d .900 .900",
       1},
      {"a restart counts the held calls it lets by, and takes the next",
       {{'d', 0, std::nullopt, 1, 1}},
       300,
       {kOn, kOn, kOn},
       ".300 d .300",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ptz_sim::FaultTable table;
    std::vector<ptz_sim::Fault> entries;
    for (const Entry& e : c.entries) entries.push_back(FaultOf(e));
    table.SetEntries("kpdLight", entries);
    table.SetDelay("kpdLight", std::chrono::milliseconds(c.plain_delay_ms));
    std::string met;
    for (const std::int64_t argument : c.arguments) {
      const std::chrono::milliseconds hold = table.HoldOf("kpdLight", argument);
      ptz_sim::FaultHit hit;
      std::string call = ".";
      if (table.TakeFault("kpdLight", argument, hold.count() == 0, &hit)) {
        call = hit.kind == ptz_sim::FaultKind::kRestart    ? "d"
               : hit.kind == ptz_sim::FaultKind::kRefuse   ? "r"
               : hit.code == grpc::StatusCode::UNAVAILABLE ? "f"
               : hit.code == grpc::StatusCode::ABORTED     ? "F"
                                                           : "?";
      }
      if (hold.count() > 0) call += std::to_string(hold.count());
      met += (met.empty() ? "" : " ") + call;
      ptz_sim::FaultHit other;
      EXPECT_FALSE(table.TakeFault("kpdPan", argument, true, &other));
    }
    EXPECT_EQ(met, c.met);
    const ptz_sim::FaultPlan left = table.Snapshot();
    EXPECT_EQ(
        left.count("kpdLight") == 0 ? 0u : left.at("kpdLight").entries.size(),
        c.entries_left);
  }
}

// Replacing every method's entries leaves the plain delays whole, and the
// other way round: neither rebuilds the other's part.
TEST(FaultTable, EntriesAndPlainDelaysAreReplacedApart) {
  ptz_sim::FaultTable table;
  ptz_sim::Fault refusal = FaultOf({'r', 0, kOff, 1, 3});
  table.SetEntries("kpdLight", {refusal, FaultOf({'h', 700})});
  table.SetDelay("kpdLight", 40ms);
  table.SetDelay("kpdPan", 30ms);

  ptz_sim::FaultPlan delays;
  delays["kpdZoom"].delay = 20ms;
  table.ReplaceDelays(delays);
  ptz_sim::FaultPlan now = table.Snapshot();
  ASSERT_EQ(now.count("kpdLight"), 1u);
  ASSERT_EQ(now.at("kpdLight").entries.size(), 2u);
  const ptz_sim::Fault& kept = now.at("kpdLight").entries[0];
  EXPECT_EQ(kept.kind, ptz_sim::FaultKind::kRefuse);
  EXPECT_EQ(kept.argument, kOff);
  EXPECT_EQ(kept.after, 1u);
  EXPECT_EQ(kept.times, 3u);
  EXPECT_EQ(now.at("kpdLight").delay, 0ms);
  EXPECT_EQ(now.count("kpdPan"), 0u);
  EXPECT_EQ(now.at("kpdZoom").delay, 20ms);

  table.ReplaceFailures({});
  now = table.Snapshot();
  EXPECT_EQ(now.count("kpdLight"), 0u);
  EXPECT_EQ(now.at("kpdZoom").delay, 20ms);
}

TEST(FaultTable, NamesAndCodesAsTheFlagsTakeThem) {
  struct Case {
    const char* text;
    const char* method;  // nullptr: no method
  };
  for (const Case& c :
       {Case{"kpdPan", "kpdPan"}, Case{"pan", "kpdPan"},
        Case{"LIGHT", "kpdLight"}, Case{"KpdReset", "kpdReset"},
        Case{"spin", nullptr}, Case{"", nullptr}, Case{"kpd", nullptr}}) {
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
