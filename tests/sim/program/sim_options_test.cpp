// ptz-sim's command line, and the readers of words and numbers it shares
// with the control plane.
#include "sim/program/sim_options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "sim/base/text.h"

namespace {

using ptz_sim::LogFormat;

// What a parse gave, in one line a failure can show: the port, quiet, the
// log format, and each method's fault.
std::string Parsed(const ptz_sim::SimOptions& options) {
  // Builds the text from left to right in a fixed order that the expected strings must follow. A
  // setting at its default adds nothing, so a bare "48057" also says that quiet, JSON, the manual
  // clock and the version flag are all off.
  std::string text =
      std::to_string(options.port) + (options.quiet ? " quiet" : "") +
      (options.log_format == LogFormat::kJson ? " json" : "") +
      (options.clock == ptz_sim::ClockMode::kManual ? " manual" : "") +
      (options.version ? " version" : "");
  // The port is named only when it differs from the default, and not at all when HTTP is off.
  if (!options.http) {
    text += " no-http";
  } else if (options.http_port != ptz_sim::kDefaultHttpPort) {
    text += " http " + std::to_string(options.http_port);
  }
  // Methods appear in the container's own order, which the expected strings rely on: kpdLight
  // comes before kpdPan.
  for (const auto& [method, faults] : options.faults) {
    text += " " + method + ":";
    for (const ptz_sim::Fault& fault : faults.entries) {
      // A restart shows its optional parts only when they are set: down_ms 2000, home true and
      // after 4 give " down 2000 home after 4", while an `after` of 0 is left out.
      if (fault.kind == ptz_sim::FaultKind::kRestart) {
        text +=
            " down " + std::to_string(fault.down_ms) +
            (fault.home ? " home" : "") +
            (fault.after > 0 ? " after " + std::to_string(fault.after) : "");
      } else if (fault.kind == ptz_sim::FaultKind::kRefuse) {
        text += " refuse";
      } else if (fault.kind == ptz_sim::FaultKind::kFail) {
        // A message of up to 40 bytes is quoted, so an empty one still shows as ''. A longer one
        // is given by its size, as in "fail 14 65536 bytes", which keeps a failure readable.
        text += " fail " + std::to_string(fault.code) + " " +
                (fault.message.size() <= 40
                     ? "'" + fault.message + "'"
                     : std::to_string(fault.message.size()) + " bytes");
      }
    }
    // The delay is held beside the entries, not among them, so one method can show both: "fail 9
    // 'lamp offline: cold' delay 40 ms".
    if (faults.delay.count() > 0) {
      text += " delay " + std::to_string(faults.delay.count()) + " ms";
    }
  }
  // Either difference is enough: a unit read from a file shows even if its name is "default".
  if (options.unit.name != "default" || !options.unit.file.empty()) {
    text += " unit " + options.unit.name + " from " + options.unit.file;
  }
  // Outages are printed in the order they are held, and the row with 2500 before 0 expects the
  // order of the command line, not of time.
  for (const ptz_sim::ServiceSwitch::Outage& restart : options.restarts) {
    text += " restart@" + std::to_string(restart.at_ms) + ":" +
            std::to_string(restart.down_ms) + (restart.home ? ":home" : "");
  }
  return text;
}

// A file of `text` in the test's temporary folder, by name.
std::string FileOf(const std::string& name, const std::string& text) {
  const std::string path = testing::TempDir() + name;
  // The stream is a temporary that closes at the end of this statement, so the bytes are in the
  // file before its path is handed out. Binary mode keeps the size exactly that of `text`.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// Each row is one command line, given to ParseSimOptions and judged by Parsed() when it should be
// taken, or by part of the error when it should not. Rows that need a file are in a second table,
// and one loop runs both.
TEST(SimOptions, ReadsFlagsAndRejectsBadOnes) {
  struct Case {
    std::vector<std::string> args;
    const char* parsed;  // nullptr: refused with an error holding `error_part`
    const char* error_part;
  };
  // Several rows pin an order or a bound. For one method the later flag replaces the earlier:
  // --fail then --refuse leaves "refuse", and the reverse leaves "fail 14". Codes 0 and 17 lie
  // just outside the failures taken. Only the first colon after the code starts the message, so
  // "lamp offline: cold" stays whole. A message of 65536 bytes passes and 65537 does not.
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
      {{"--clock", "manual"}, "48057 manual", ""},
      {{"--version"}, "48057 version", ""},
      {{"--version=yes"}, nullptr, "--version takes no value"},
      {{"--refuse", "light", "--refuse=PAN"},
       "48057 kpdLight: refuse kpdPan: refuse",
       ""},
      {{"--fail", "light=14", "--refuse", "light"},
       "48057 kpdLight: refuse",
       ""},
      {{"--refuse", "light", "--fail", "light=14"},
       "48057 kpdLight: fail 14 ''",
       ""},
      {{"--refuse", "spin"}, nullptr, "--refuse: expected METHOD, one of"},
      {{"--clock=Manual", "--clock", "real"}, "48057", ""},
      {{"--clock", "manual", "--no-http"},
       nullptr,
       "--clock manual is moved on through the control plane"},
      {{"--clock", "virtual"},
       nullptr,
       "--clock: real or manual, got: virtual"},
      {{"--clock"}, nullptr, "--clock needs a value"},
      {{"--quiet", "--log-format", "json"},
       nullptr,
       "--quiet writes no log, so --log-format json would write nothing"},
      {{"--log-format", "json", "-q"}, nullptr, "keep one of them"},
      {{"--http-port", "70000"}, nullptr, "--http-port: not a port number"},
      {{"--no-http=1"}, nullptr, "--no-http takes no value"},
      {{"--journal-fd", "5", "--no-http"},
       nullptr,
       "--journal-fd writes the calls the history keeps, which --no-http"},
      {{"--fail", "kpdLight=14:lamp offline", "--delay", "pan=250"},
       "48057 kpdLight: fail 14 'lamp offline' kpdPan: delay 250 ms",
       ""},
      {{"--fail", "reset=UNAVAILABLE"}, "48057 kpdReset: fail 14 ''", ""},
      {{"--fail", "LIGHT=9:lamp offline: cold", "--delay", "kpdLight=40"},
       "48057 kpdLight: fail 9 'lamp offline: cold' delay 40 ms",
       ""},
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
  // Used by two rows: its pan fault replaces an earlier --fail pan=14, and is itself replaced by a
  // later --fail pan=9.
  const std::string crash =
      FileOf("crash.json", R"({"pan":{"down_ms":2000,"home":true,"after":4}})");
  // A misspelled key must be refused by name, not skipped, or the fault would run without its
  // "home".
  const std::string typo =
      FileOf("typo.json", R"({"pan":{"down_ms":2000,"hmoe":true}})");
  // 400 * 1024 is 409600 bytes, past the bound of 397312. The /dev/zero row goes further: it has
  // no end, so the reader has to stop at the bound rather than look for one.
  const std::string huge = FileOf("huge.json", std::string(400 * 1024, ' '));
  const std::string dome = std::string(PTZ_UNITS_DIR) + "/dome-30x.json";
  // The home of 2 lies outside the file's own range of -1 to 1, and the error must give the path,
  // the field, the range and the value.
  const std::string bad_unit = FileOf(
      "bad_unit.json", R"({"name":"x","pan":{"min":-1,"max":1,"home":2}})");
  // 17 * 1024 is 17408 bytes, just over the 16384 a unit file may have.
  const std::string huge_unit =
      FileOf("huge_unit.json", std::string(17 * 1024, ' '));
  // Case holds bare pointers, so these strings need names of their own: c_str() on a temporary
  // would dangle by the time the loop reads it.
  const std::string dome_parsed = "48057 unit dome-30x from " + dome;
  const std::string bad_unit_said =
      "--unit: " + bad_unit + ": pan.home: from -1 to 1, got 2";
  const Case files[] = {
      {{"--unit", dome}, dome_parsed.c_str(), ""},
      {{"--unit", bad_unit}, nullptr, bad_unit_said.c_str()},
      {{"--unit", huge_unit}, nullptr, "is longer than 16384 bytes"},
      {{"--unit", testing::TempDir() + "none.json"},
       nullptr,
       "--unit: cannot read"},
      {{"--fail", "pan=14", "--faults", crash, "--refuse", "tilt"},
       "48057 kpdPan: down 2000 home after 4 kpdTilt: refuse",
       ""},
      {{"--faults", crash, "--fail", "pan=9"}, "48057 kpdPan: fail 9 ''", ""},
      {{"--faults", typo}, nullptr, "kpdPan: unknown field: hmoe"},
      {{"--faults", huge}, nullptr, "is longer than 397312 bytes"},
      {{"--faults", "/dev/zero"}, nullptr, "is longer than 397312 bytes"},
      {{"--faults", testing::TempDir() + "none.json"},
       nullptr,
       "--faults: cannot read"},
      {{"--restart-at", "2500:1000", "--restart-at=0:0:home"},
       "48057 restart@2500:1000 restart@0:0:home",
       ""},
      {{"--restart-at", "2500"}, nullptr, "expected T:DOWN_MS[:home]"},
      {{"--restart-at", "2500:86400001"}, nullptr, "DOWN_MS 0 to 86400000"},
      {{"--restart-at", "2500:10:homed"}, nullptr, "got: 2500:10:homed"},
      {{"--restart-at", "-5:10"}, nullptr, "expected T:DOWN_MS"},
  };
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(files), std::end(files));
  for (const Case& c : all) {
    // Cut to 80 characters because two rows carry a message of 64 KiB or more.
    SCOPED_TRACE(testing::PrintToString(c.args).substr(0, 80));
    // Fresh for each row, so no flag carries over into the next.
    ptz_sim::SimOptions options;
    std::string error;
    const bool ok = ptz_sim::ParseSimOptions(c.args, &options, &error);
    EXPECT_EQ(ok, c.parsed != nullptr) << error;
    // The null check matters when a row that should be refused is taken: comparing a string with a
    // null pointer would crash instead of failing the row.
    if (ok && c.parsed != nullptr) {
      EXPECT_EQ(Parsed(options), c.parsed);
    } else {
      EXPECT_NE(error.find(c.error_part), std::string::npos) << error;
    }
  }
}

}  // namespace
