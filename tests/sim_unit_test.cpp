// The simulated unit's motion model under a clock the test moves by hand.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "command_log.h"
#include "fault_table.h"
#include "ptz_unit.h"
#include "sim_options.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::Axis;
using ptz_sim::LogFormat;
using ptz_sim::PtzUnit;

// Exercises the simulator's parts in process: the motion model, the texts it logs, the flag parser
// and the table of injected faults. Motion tests send commands to a unit whose clock is a fixture
// member, move that clock with Pass() and read State(), so nothing waits on real time except the
// concurrency test. Flags are parsed into an options object that a helper flattens into one
// string, so a table row can state a whole result. The fault table begins from a plan like the one
// the flags produce, is changed call by call, and must return to that plan on Restore().
constexpr std::int32_t kNega = 0;
constexpr std::int32_t kStop = 1;
constexpr std::int32_t kPosi = 2;

// GoogleTest builds a new fixture for each test, so every test here starts with a unit at home and
// a clock at its epoch.
class PtzUnitTest : public testing::Test {
 protected:
  void Pass(std::chrono::milliseconds time) { now_ += time; }

  // Must stay above unit_: members are initialised top to bottom, and the callback below reads
  // this one.
  std::chrono::steady_clock::time_point now_{};
  // The callback holds `this` and not a time, so each call returns whatever Pass() has made of
  // now_.
  PtzUnit unit_{[this] { return now_; }};
};

TEST_F(PtzUnitTest, AxesMoveAtTheirRatesUntilStopped) {
  ASSERT_TRUE(unit_.Move(Axis::kPan, kPosi));
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kNega));
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kPosi));
  Pass(500ms);
  auto state = unit_.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 30.0);    // 60°/s
  EXPECT_DOUBLE_EQ(state.tilt.position, -15.0);  // 30°/s
  // 4.75×/s for half a second is 2.375, written as 19/8 to keep the expected value exact.
  EXPECT_DOUBLE_EQ(state.zoom.position, 1.0 + 19.0 / 8.0);
  EXPECT_EQ(state.pan.motion, 1);

  ASSERT_TRUE(unit_.Move(Axis::kPan, kStop));
  Pass(1000ms);
  state = unit_.State();
  EXPECT_DOUBLE_EQ(state.pan.position, 30.0);
  EXPECT_EQ(state.pan.motion, 0);
  // Unclamped, tilt would be at -15 - 30 = -45 by now; motion must drop to 0 at the limit without
  // a stop command.
  EXPECT_DOUBLE_EQ(state.tilt.position, -30.0);  // reached its lower limit
  EXPECT_EQ(state.tilt.motion, 0);
}

TEST_F(PtzUnitTest, LimitsStopMotionAndRefuseMovesFurtherIn) {
  struct Case {
    Axis axis;
    std::int32_t direction;
    double limit;
  };
  const Case cases[] = {
      {Axis::kPan, kPosi, 170.0}, {Axis::kPan, kNega, -170.0},
      {Axis::kTilt, kPosi, 90.0}, {Axis::kTilt, kNega, -30.0},
      {Axis::kZoom, kPosi, 20.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    // Clears the outward motion that the previous row ends with.
    ASSERT_TRUE(unit_.Reset());
    ASSERT_TRUE(unit_.Move(c.axis, c.direction));
    // Any limit is reached well within this: the slowest trip, zoom from 1 to 20, takes 4 s.
    Pass(60s);
    const auto state = unit_.State();
    // Binds to a member of the local `state`, so both live until the end of this iteration.
    const auto& axis = c.axis == Axis::kPan    ? state.pan
                       : c.axis == Axis::kTilt ? state.tilt
                                               : state.zoom;
    EXPECT_DOUBLE_EQ(axis.position, c.limit);
    EXPECT_EQ(axis.motion, 0);
    EXPECT_FALSE(unit_.Move(c.axis, c.direction));     // further in: refused
    EXPECT_TRUE(unit_.Move(c.axis, kStop));            // stopping is fine
    // Maps 0 to 2 and 2 to 0, the opposite direction.
    EXPECT_TRUE(unit_.Move(c.axis, 2 - c.direction));  // and moving back out
  }
  // The last row left zoom running out from 20; this check needs it at 1, where kNega has nowhere
  // to go.
  ASSERT_TRUE(unit_.Reset());
  EXPECT_FALSE(unit_.Move(Axis::kZoom, kNega));  // home is the wide end
}

TEST_F(PtzUnitTest, DirectionNumbersOutsideTheProtocolAreRefused) {
  // The nearest values on both sides of 0 to 2, then the extremes, where a calculation such as
  // direction - 1 would overflow.
  for (std::int32_t direction :
       {-1, 3, std::numeric_limits<std::int32_t>::min(),
        std::numeric_limits<std::int32_t>::max()}) {
    SCOPED_TRACE(direction);
    EXPECT_FALSE(unit_.Move(Axis::kPan, direction));
  }
  // Gives an axis wrongly set in motion the time to show it: at 60°/s it would be 60° away.
  Pass(1s);
  EXPECT_EQ(unit_.State().pan.position, 0.0);
  EXPECT_EQ(unit_.State().pan.motion, 0);
}

TEST_F(PtzUnitTest, ResetStopsEverythingAndReturnsHome) {
  unit_.Move(Axis::kPan, kNega);
  unit_.Move(Axis::kZoom, kPosi);
  unit_.Focus(-100);
  unit_.Light(true);
  Pass(2s);
  ASSERT_TRUE(unit_.Reset());
  // Had reset moved the axes home without stopping them, pan would be back at -120 by now.
  Pass(2s);
  const auto state = unit_.State();
  EXPECT_EQ(state.pan.position, 0.0);
  EXPECT_EQ(state.pan.motion, 0);
  EXPECT_EQ(state.zoom.position, 1.0);
  EXPECT_EQ(state.zoom.motion, 0);
  EXPECT_EQ(state.focus, ptz_sim::kFocusHome);
  EXPECT_TRUE(state.light);  // the lamp is not part of the mechanics
}

// Focus() takes relative steps and tells whether they were accepted; the state afterwards must lie
// within kFocusMin and kFocusMax.
TEST_F(PtzUnitTest, FocusStepsAndSaturates) {
  struct Case {
    std::int64_t steps;
    bool result;
    std::int64_t focus;
  };
  // Row order matters, since focus carries over: 500, 503, 500, then the top, then the bottom.
  // From 500 the largest step is clamped and accepted, while one more step up from the top is
  // refused. A step of 0 is accepted at the limit because it asks for no travel.
  const Case cases[] = {
      {3, true, 503},
      {-3, true, 500},
      {std::numeric_limits<std::int64_t>::max(), true, ptz_sim::kFocusMax},
      {1, false, ptz_sim::kFocusMax},
      {0, true, ptz_sim::kFocusMax},
      {std::numeric_limits<std::int64_t>::min(), true, ptz_sim::kFocusMin},
      {-1, false, ptz_sim::kFocusMin},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    EXPECT_EQ(unit_.Focus(c.steps), c.result);
    EXPECT_EQ(unit_.State().focus, c.focus);
  }
}

// Many handler threads at once against a real clock: every command lands,
// nothing tears (run it under a sanitizer to see races).
TEST(PtzUnitConcurrency, ConcurrentCommandsKeepTheStateConsistent) {
  PtzUnit unit;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is copied because the loop goes on changing it; `unit` is shared on purpose.
    threads.emplace_back([&unit, t] {
      for (int i = 0; i < 2000; ++i) {
        // Both numbers come from i, so one thread always pairs an axis with the same direction,
        // and the threads differ through t: for axis value 1 they send 1, 2, 0 and 1.
        unit.Move(static_cast<Axis>(i % 3), (i + t) % 3);
        unit.Light(i % 2 == 0);
        // At i = 0, 500, 1000 and 1500, so resets land among the other threads' moves.
        if (i % 500 == 0) unit.Reset();
        const auto state = unit.State();
        // A fatal failure inside the lambda ends this thread's loop, not the test; the others run
        // on and are still joined.
        ASSERT_GE(state.pan.position, -170.0);
        ASSERT_LE(state.pan.position, 170.0);
        ASSERT_GE(state.zoom.position, 1.0);
        ASSERT_LE(state.zoom.position, 20.0);
      }
    });
  }
  // Destroying a joinable std::thread terminates the program, and the last checks need the unit to
  // themselves.
  for (std::thread& thread : threads) thread.join();
  EXPECT_TRUE(unit.Reset());
  EXPECT_EQ(unit.State().pan.position, 0.0);
}

// The state line of the log, one axis moving at a time: position, and the
// signed rate in the axis's own unit while it moves.
TEST_F(PtzUnitTest, TheStateLineSaysWhereEachAxisIsAndHowItMoves) {
  struct Case {
    Axis axis;
    std::int32_t direction;
    const char* line;
  };
  // Values are half a second from home: pan 60 × 0.5 = 30.0, tilt 30 × 0.5 = 15.0, and zoom 1 +
  // 2.375 = 3.375, shown as 3.4. A resting axis shows no rate, and the last row shows that
  // stopping one already at rest is accepted.
  const Case cases[] = {
      {Axis::kPan, kPosi,
       "pan +30.0° moving +60°/s | tilt +0.0° | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kPan, kNega,
       "pan -30.0° moving -60°/s | tilt +0.0° | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kTilt, kPosi,
       "pan +0.0° | tilt +15.0° moving +30°/s | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kTilt, kNega,
       "pan +0.0° | tilt -15.0° moving -30°/s | zoom 1.0× | focus 500 | "
       "light off"},
      {Axis::kZoom, kPosi,
       "pan +0.0° | tilt +0.0° | zoom 3.4× moving +4.75×/s | focus 500 | "
       "light off"},
      {Axis::kPan, kStop,
       "pan +0.0° | tilt +0.0° | zoom 1.0× | focus 500 | light off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ASSERT_TRUE(unit_.Reset());
    ASSERT_TRUE(unit_.Move(c.axis, c.direction));
    Pass(500ms);
    EXPECT_EQ(ptz_sim::Describe(unit_.State()), c.line);
  }
  // Zooming out from the top, with the light on and focus moved.
  ASSERT_TRUE(unit_.Reset());
  ASSERT_TRUE(unit_.Light(true));
  ASSERT_TRUE(unit_.Focus(-120));
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kPosi));
  // One second more than zoom needs to reach 20, so the way back starts from the limit.
  Pass(5s);
  ASSERT_TRUE(unit_.Move(Axis::kZoom, kNega));
  // Leaves zoom at 15.25, which the line shows as 15.2, with a minus on the rate for moving out.
  Pass(1s);
  EXPECT_EQ(ptz_sim::Describe(unit_.State()),
            "pan +0.0° | tilt +0.0° | zoom 15.2× moving -4.75×/s | focus 380 | "
            "light on");
  // A hair below zero reads as zero, not as -0.0.
  ASSERT_TRUE(unit_.Reset());
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kNega));
  // Gives -0.03°, small enough to vanish at one decimal but still negative.
  Pass(1ms);
  ASSERT_TRUE(unit_.Move(Axis::kTilt, kStop));
  // Guards the check below: at exactly 0 the sign would prove nothing.
  ASSERT_LT(unit_.State().tilt.position, 0.0);
  const std::string line = ptz_sim::Describe(unit_.State());
  EXPECT_NE(line.find("| tilt +0.0° |"), std::string::npos) << line;
}

TEST(SimLog, TheStoppedLineCountsInWords) {
  struct Case {
    std::uint64_t served;
    std::uint64_t cancelled;
    const char* line;
  };
  // The two counts choose their wording separately: 1 gives "command" and "it was", other numbers
  // give "commands" and "they were". With none cancelled the second clause is dropped.
  const Case cases[] = {
      {0, 0, "ptz-sim: stopped after 0 commands"},
      {1, 0, "ptz-sim: stopped after 1 command"},
      {2, 1,
       "ptz-sim: stopped after 2 commands, and 1 cancelled before it was "
       "carried out"},
      {1, 3,
       "ptz-sim: stopped after 1 command, and 3 cancelled before they were "
       "carried out"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ptz_sim::StoppedLine(c.served, c.cancelled), c.line);
  }
}

// What a parse gave, in one line a failure can show: the port, quiet, the
// log format, and each method's fault.
std::string Parsed(const ptz_sim::SimOptions& options) {
  // The port is always written and the rest only when it differs from the default, so plain
  // defaults read "48057".
  std::string text = std::to_string(options.port) +
                     (options.quiet ? " quiet" : "") +
                     (options.log_format == LogFormat::kJson ? " json" : "");
  if (!options.http) {
    text += " no-http";
  } else if (options.http_port != ptz_sim::kDefaultHttpPort) {
    text += " http " + std::to_string(options.http_port);
  }
  for (const auto& [method, fault] : options.faults) {
    text += " " + method + ":";
    if (fault.fail) {
      // Long messages are shown by their size, which keeps the 65536-byte row and its failure
      // output readable.
      text += " fail " + std::to_string(fault.code) + " " +
              (fault.message.size() <= 40
                   ? "'" + fault.message + "'"
                   : std::to_string(fault.message.size()) + " bytes");
    }
    // A zero delay means that none was set.
    if (fault.delay.count() > 0) {
      text += " delay " + std::to_string(fault.delay.count()) + " ms";
    }
  }
  return text;
}

TEST(SimOptions, ReadsFlagsAndRejectsBadOnes) {
  struct Case {
    std::vector<std::string> args;
    const char* parsed;  // nullptr: refused with an error holding `error_part`
    const char* error_part;
  };
  // Flags take their value after a space or an equals sign, and format, method and status names
  // ignore case. A failure and a delay for one method merge into one entry, even when one flag
  // says LIGHT and the other kpdLight. Quiet with JSON is refused in either order. A message may
  // be exactly 64 KiB; one byte more is refused.
  const Case cases[] = {
      {{}, "48057", ""},
      {{"--port", "0", "--quiet"}, "0 quiet", ""},
      {{"-q", "--port=5000"}, "5000 quiet", ""},
      {{"--log-format", "json"}, "48057 json", ""},
      {{"--log-format=JSON"}, "48057 json", ""},
      {{"--log-format", "Text"}, "48057", ""},
      {{"--http-port", "0"}, "48057 http 0", ""},
      {{"--http-port=9000", "--port", "9001"}, "9001 http 9000", ""},
      {{"--no-http"}, "48057 no-http", ""},
      {{"--quiet", "--log-format", "json"},
       nullptr,
       "--quiet writes no log, so --log-format json would write nothing"},
      {{"--log-format", "json", "-q"}, nullptr, "keep one of them"},
      {{"--http-port", "70000"}, nullptr, "--http-port: not a port number"},
      {{"--no-http=1"}, nullptr, "--no-http takes no value"},
      {{"--fail", "kpdLight=14:lamp offline", "--delay", "pan=250"},
       "48057 kpdLight: fail 14 'lamp offline' kpdPan: delay 250 ms", ""},
      {{"--fail", "reset=UNAVAILABLE"}, "48057 kpdReset: fail 14 ''", ""},
      {{"--fail", "LIGHT=9:lamp offline: cold", "--delay", "kpdLight=40"},
       "48057 kpdLight: fail 9 'lamp offline: cold' delay 40 ms", ""},
      {{"--port", "65536"}, nullptr, "not a port number: 65536"},
      {{"--port", "-1"}, nullptr, "not a port number"},
      {{"--port"}, nullptr, "--port needs a value"},
      {{"--log-format", "xml"}, nullptr, "text or json, got: xml"},
      {{"--fail", "kpdSpin=14"}, nullptr, "expected METHOD=CODE[:MESSAGE]"},
      {{"--fail", "pan=0"}, nullptr, "not a failure status code"},
      {{"--fail", "pan=17"}, nullptr, "not a failure status code"},
      {{"--delay", "pan=soon"}, nullptr, "not a delay in milliseconds: soon"},
      {{"--listen", "0.0.0.0"}, nullptr, "unknown argument: --listen"},
      {{"--quiet=nope"}, nullptr, "--quiet takes no value, got: --quiet=nope"},
      {{"--help=x"}, nullptr, "--help takes no value"},
      {{"--fail", "pan=14:" + std::string(64 * 1024, 'm')},
       "48057 kpdPan: fail 14 65536 bytes",
       ""},
      {{"--fail", "pan=14:" + std::string(64 * 1024 + 1, 'm')},
       nullptr,
       "the message is 65537 bytes; at most 65536"},
  };
  for (const Case& c : cases) {
    // Cut to 80 characters because two rows carry messages of 64 KiB.
    SCOPED_TRACE(testing::PrintToString(c.args).substr(0, 80));
    // New for each row, so flags from one row cannot show up in the next.
    ptz_sim::SimOptions options;
    std::string error;
    const bool ok = ptz_sim::ParseSimOptions(c.args, &options, &error);
    EXPECT_EQ(ok, c.parsed != nullptr) << error;
    // `parsed` is checked as well because comparing a string with a null pointer is undefined; a
    // row wrongly accepted goes to the error check instead.
    if (ok && c.parsed != nullptr) {
      EXPECT_EQ(Parsed(options), c.parsed);
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

// Faults set for a number of calls run out; what the command line set comes
// back with Restore().
TEST(FaultTable, FailuresCountDownAndRestore) {
  ptz_sim::FaultPlan initial;
  // operator[] creates the entry, so the table starts with tilt failing and nothing else set.
  initial["kpdTilt"].fail = true;
  initial["kpdTilt"].code = grpc::StatusCode::INTERNAL;
  ptz_sim::FaultTable table(initial);

  table.SetFailure("kpdLight", grpc::StatusCode::UNAVAILABLE, "lamp", 2);
  table.SetDelay("kpdLight", 50ms);
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  for (int call = 0; call < 2; ++call) {
    SCOPED_TRACE(call);
    // Each successful take uses up one of the two failures set above; it is fatal on false because
    // code and message are then not to be relied on.
    ASSERT_TRUE(table.TakeFailure("kpdLight", &code, &message));
    EXPECT_EQ(code, grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(message, "lamp");
  }
  EXPECT_FALSE(table.TakeFailure("kpdLight", &code, &message));
  EXPECT_EQ(table.DelayOf("kpdLight"), 50ms);  // the delay outlives it
  // The entry is still there because its delay is; at() would throw if it had gone with the
  // failure.
  EXPECT_FALSE(table.Snapshot().at("kpdLight").fail);

  // Until cleared: every call fails.
  table.SetFailure("kpdPan", grpc::StatusCode::ABORTED, "", std::nullopt);
  for (int call = 0; call < 5; ++call) {
    EXPECT_TRUE(table.TakeFailure("kpdPan", &code, &message));
  }
  table.ClearFailure("kpdPan");
  EXPECT_FALSE(table.TakeFailure("kpdPan", &code, &message));
  // Removes the last thing set for the light, and with it the whole entry.
  table.ClearDelay("kpdLight");
  EXPECT_EQ(table.Snapshot().count("kpdLight"), 0u);  // nothing left of it
  EXPECT_EQ(table.Snapshot().count("kpdPan"), 0u);

  // A fault from the initial plan can be cleared like any other, so Restore() has something to
  // bring back.
  table.ClearFailure("kpdTilt");
  table.Restore();
  // Exactly the initial entry: restoring must not revive the light or pan faults.
  ASSERT_EQ(table.Snapshot().size(), 1u);
  EXPECT_TRUE(table.TakeFailure("kpdTilt", &code, &message));
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
}

TEST(FaultTable, NamesAndCodesAsTheFlagsTakeThem) {
  struct Case {
    const char* text;
    const char* method;  // nullptr: no method
  };
  // The kpd prefix is optional and case is ignored, yet the result has the one spelling used as a
  // key. A bare "kpd" or an empty text names no method.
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
  // Codes 1 to 16 count as failures, by number or by name in either case; 0 and OK mean success
  // and are refused. "014" is read as decimal, since octal would give 12, and the last number is
  // too large for 32 bits.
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
