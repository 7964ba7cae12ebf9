// ptz-sim's log: the lines it says, and the writer that keeps a slow or
// absent reader from holding up a call, over a real pipe.
#include "sim/log/command_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "sim/log/log_writer.h"
#include "support/json_checks.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::LogFormat;
using ptz_sim::LogWriter;

// One journal schema: "argument" is the text log's word for every method,
// and the typed value has a field of its own kind, present only where it
// applies; "received" stands beside "t".
TEST(SimLog, EveryFieldHasOneTypeForEveryMethod) {
  using Argument = ptz_sim::CommandRecord::Argument;
  struct Case {
    const char* method;
    Argument kind;
    std::int64_t value;
    const char* argument;  // as the text log spells it
    const char* field;     // the typed value's, or nullptr
  };
  const Case cases[] = {
      {"kpdPan", Argument::kDirection, 2, "posi", "direction"},
      {"kpdTilt", Argument::kDirection, 0, "nega", "direction"},
      {"kpdZoom", Argument::kDirection, 7, "7", "direction"},
      {"kpdFocus", Argument::kSteps, -5, "-5", "steps"},
      {"kpdFocus", Argument::kSteps, INT64_MIN, "-9223372036854775808",
       "steps"},
      {"kpdLight", Argument::kLight, 1, "on", "on"},
      {"kpdLight", Argument::kLight, 0, "off", "on"},
      {"kpdReset", Argument::kDummy, 1, "true", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.argument);
    ptz_sim::CommandRecord record;
    record.n = 3;
    record.method = c.method;
    record.kind = c.kind;
    record.value = c.value;
    record.ok = true;
    record.received = 1500;
    record.t = 1530;
    const nlohmann::json json =
        nlohmann::json::parse(ptz_sim::JsonObject(record));
    EXPECT_EQ(json.at("argument"), c.argument);
    EXPECT_NE(ptz_sim::TextLine(record).find(std::string(c.method) + " " +
                                             c.argument + " →"),
              std::string::npos);
    for (const char* field : {"direction", "on", "steps"}) {
      EXPECT_EQ(json.contains(field),
                c.field != nullptr && std::string(field) == c.field)
          << field;
    }
    if (c.field != nullptr && std::string(c.field) == "on") {
      EXPECT_EQ(json.at("on"), c.value != 0);
    } else if (c.field != nullptr) {
      EXPECT_EQ(json.at(c.field).get<std::int64_t>(), c.value);
    }
    EXPECT_EQ(json.at("received"), 1500);
    EXPECT_EQ(json.at("t"), 1530);
  }
}

// What the history keeps of a call: the values a verify compares are what
// its JSON object says, field for field, whatever the call (served or
// failed, the unit anywhere, moving or not, past a thousandth's rounding).
TEST(SimLog, AKeptCallsValuesAreWhatItsJsonSays) {
  using Argument = ptz_sim::CommandRecord::Argument;
  struct Case {
    const char* what;
    const char* method;
    Argument kind;
    std::int64_t value;
    bool ok;
    double pan;
    int pan_motion;
  };
  const Case cases[] = {
      {"served, still", "kpdPan", Argument::kDirection, 1, true, 0.0, 0},
      {"served, moving, rounded", "kpdPan", Argument::kDirection, 2, true,
       119.99949, 1},
      {"failed, below zero", "kpdLight", Argument::kLight, 1, false, -42.0005,
       -1},
      {"a reset", "kpdReset", Argument::kDummy, 1, true, 1e-9, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ptz_sim::CommandRecord record;
    record.n = 9;
    record.method = c.method;
    record.kind = c.kind;
    record.value = c.value;
    record.ok = c.ok;
    record.code = c.ok ? grpc::StatusCode::OK : grpc::StatusCode::UNAVAILABLE;
    record.message = c.ok ? "" : "lamp \xff offline";  // not UTF-8
    record.state = c.ok;
    record.unit.pan.position = c.pan;
    record.unit.pan.motion = c.pan_motion;
    record.unit.tilt.position = -7.25;
    record.unit.zoom.position = 3.0;
    record.unit.focus = -12;
    record.unit.light = true;
    record.t = 2500;
    const ptz_sim::KeptCall kept = ptz_sim::KeptCallOf(record);
    EXPECT_EQ(kept.json, ptz_sim::JsonObject(record));
    const nlohmann::json json = nlohmann::json::parse(kept.json);
    EXPECT_EQ(kept.kind, ptz_sim::KeptCall::Kind::kCall);
    EXPECT_EQ(kept.method, json.at("method"));
    EXPECT_EQ(kept.argument, json.at("argument"));
    EXPECT_EQ(kept.ok, json.at("ok"));
    EXPECT_EQ(kept.code, json.value("code", 0));
    EXPECT_EQ(json.contains("message"), !c.ok);
    EXPECT_EQ(kept.state, json.at("state"));
    EXPECT_EQ(kept.t, json.at("t"));
    const nlohmann::json& unit = json.at("unit");
    EXPECT_EQ(kept.unit.pan, unit.at("pan").get<double>());
    EXPECT_EQ(kept.unit.tilt, unit.at("tilt").get<double>());
    EXPECT_EQ(kept.unit.zoom, unit.at("zoom").get<double>());
    EXPECT_EQ(kept.unit.focus, unit.at("focus"));
    EXPECT_EQ(kept.unit.light, unit.at("light"));
    EXPECT_EQ(kept.unit.pan_motion, unit.at("motion").at("pan"));
    EXPECT_EQ(kept.unit.tilt_motion, unit.at("motion").at("tilt"));
    EXPECT_EQ(kept.unit.zoom_motion, unit.at("motion").at("zoom"));
  }
  const ptz_sim::KeptCall down = ptz_sim::KeptServiceEventOf(false, 100, 3100);
  EXPECT_EQ(down.kind, ptz_sim::KeptCall::Kind::kServiceDown);
  EXPECT_EQ(down.t, 100);
  EXPECT_EQ(down.json, ptz_sim::ServiceEventObject(false, 100, 3100));
  EXPECT_EQ(ptz_sim::KeptServiceEventOf(true, 3100, std::nullopt).kind,
            ptz_sim::KeptCall::Kind::kServiceUp);
}

TEST(SimLog, TheStoppedLineCountsInWords) {
  struct Case {
    std::uint64_t served;
    std::uint64_t cancelled;
    const char* line;
  };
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

// A pipe whose ends close with the test; a small one, so that a reader that
// pauses fills it at once.
class LogPipe : public testing::Test {
 protected:
  void SetUp() override {
    // A reader gone must fail the write, not end the test program.
    signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(pipe2(fds_, O_CLOEXEC), 0);
    fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  }
  void TearDown() override {
    for (int& fd : fds_) {
      if (fd >= 0) close(fd);
      fd = -1;
    }
  }
  void CloseReadEnd() {
    close(fds_[0]);
    fds_[0] = -1;
  }
  void CloseWriteEnd() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  // Reads until the write end is closed.
  std::string ReadAll() {
    std::string text;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(fds_[0], buffer, sizeof buffer);
      if (n <= 0) return text;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }

  int fds_[2] = {-1, -1};
};

// A reader that pauses and comes back while lines keep coming: every line
// is either written or counted in a "dropped" line, none lost between.
TEST_F(LogPipe, EveryLineIsWrittenOrCountedAsDropped) {
  constexpr int kLines = 20000;
  LogWriter log(fds_[1], "the pipe", LogFormat::kJson, 16);
  std::atomic<bool> writing{true};
  std::string text;
  std::thread reader([&] {
    char buffer[512];
    // Alternately away and reading, so that drops happen and lines fit
    // again while the writing goes on.
    for (int round = 0; writing; ++round) {
      if (round % 2 == 0) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      const auto until = std::chrono::steady_clock::now() + 5ms;
      while (std::chrono::steady_clock::now() < until) {
        pollfd readable{fds_[0], POLLIN, 0};
        if (poll(&readable, 1, 1) != 1) continue;  // nothing written yet
        const ssize_t n = read(fds_[0], buffer, sizeof buffer);
        if (n <= 0) return;
        text.append(buffer, static_cast<std::size_t>(n));
      }
    }
  });
  for (int i = 1; i <= kLines; ++i) {
    log.Write("{\"n\":" + std::to_string(i) + "}\n");
    if (i % 100 == 0) std::this_thread::sleep_for(200us);
  }
  writing = false;
  reader.join();
  // The pipe may be full as the writing ends: read on while the queue is
  // written out, or the stop's grace runs out with lines still queued.
  std::thread drain([&] { text += ReadAll(); });
  log.Stop(5s);
  CloseWriteEnd();
  drain.join();

  const ptz_test::JsonLogCount count = ptz_test::CountJsonLog(text);
  EXPECT_GT(count.dropped, 0u) << "the reader never fell behind";
  EXPECT_GT(count.commands, 16u) << "nothing fitted once the reader came back";
  EXPECT_EQ(count.commands + count.dropped, static_cast<std::uint64_t>(kLines));
}

// Nobody reads: writing never waits, whatever the queue and the pipe hold,
// and a stop is bounded by its grace.
TEST_F(LogPipe, AStalledReaderHoldsUpNoWriterAndTheStopIsBounded) {
  auto log = std::make_shared<LogWriter>(fds_[1], "a stalled pipe",
                                         LogFormat::kText, 8);
  auto writes = std::async(std::launch::async, [log] {
    for (int i = 0; i < 100000; ++i) log->Write("a line of the log\n");
  });
  ASSERT_EQ(writes.wait_for(10s), std::future_status::ready)
      << "Write() waited for a reader";
  auto stop = std::async(std::launch::async, [log] { log->Stop(200ms); });
  EXPECT_EQ(stop.wait_for(5s), std::future_status::ready)
      << "Stop() waited past its grace for a stalled reader";
  // Its writer stays stuck on the pipe until the reader goes; the write end
  // is left open to it, since it may still be writing to it as it ends.
  CloseReadEnd();
  fds_[1] = -1;
}

// Lines wait within a bound of bytes as well as of lines: long lines for a
// reader that is away are dropped once their bytes are queued, however few.
TEST_F(LogPipe, TheQueueIsBoundedInBytesToo) {
  constexpr int kLines = 200;
  const std::string line = "{\"n\":\"" + std::string(88, 'x') + "\"}\n";
  {
    // Room for 4,096 lines but 1,000 bytes of them: ten.
    LogWriter log(fds_[1], "the pipe", LogFormat::kJson, 4096, 1000);
    for (int i = 0; i < kLines; ++i) log.Write(line);
    std::future<std::string> read =
        std::async(std::launch::async, [this] { return ReadAll(); });
    log.Stop(5s);
    CloseWriteEnd();
    const ptz_test::JsonLogCount count = ptz_test::CountJsonLog(read.get());
    // What the pipe held (4,096 bytes), the queue's ten, and one being
    // written; the rest counted.
    EXPECT_LE(count.commands, 4096 / line.size() + 10 + 1);
    EXPECT_EQ(count.commands + count.dropped,
              static_cast<std::uint64_t>(kLines));
  }
}

// The reader has gone: one line on stderr says so, the rest is dropped
// quietly, and stopping does not wait.
TEST_F(LogPipe, AReaderGoneIsAbandonedWithOneLine) {
  CloseReadEnd();
  testing::internal::CaptureStderr();
  {
    LogWriter log(fds_[1], "the pipe", LogFormat::kText, 8);
    for (int i = 0; i < 1000; ++i) {
      log.Write("line\n");
      if (i == 0) std::this_thread::sleep_for(50ms);  // the write fails
    }
    log.Stop(5s);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string said =
      "ptz-sim: the log on the pipe failed (Broken pipe); no more log lines "
      "are written, the service goes on\n";
  EXPECT_NE(err.find(said), std::string::npos) << err;
  EXPECT_EQ(err.find(said), err.rfind(said)) << "said more than once: " << err;
}

}  // namespace
