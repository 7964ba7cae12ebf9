// Random command lines through the real ptzctl, compared with an independent
// model of its option rules: the calls a recording service receives (order
// and bytes), stderr and the exit status must all match.
//
// PTZ_DIFF_SEED picks the seed (fixed by default, so CI is repeatable) and
// PTZ_DIFF_RUNS the number of command lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "support/raw_peer.h"
#include "support/subprocess.h"

namespace {

using ptz_protocol::kLightPath;
using ptz_protocol::kPanPath;
using ptz_protocol::kResetPath;
using ptz_protocol::kTiltPath;
using ptz_protocol::kZoomPath;
using ptz_test::Bytes;
using ptz_test::RawPeer;
using ptz_test::RecordedCall;

// Each run draws an argument list from CommandLineGenerator, lets Model predict an Outcome from
// the arguments alone, then starts ptzctl with the same arguments and compares the two. One
// service records all the runs, so the test notes the length of its call list before a run and
// compares only what was added. The trace carries the seed and the run number, which lets a
// mismatch be replayed.
struct Outcome {
  std::vector<RecordedCall> calls;
  std::string err;
  int exit_code = 0;
};

RecordedCall Move(const char* path, const std::string& value) {
  // strtod reads the longest numeric prefix, so "5abc" gives 5 and "0x10" gives 16, while "" and
  // "abc" give 0 and end up as stop.
  const double number = std::strtod(value.c_str(), nullptr);
  // 1 and up is positive, -1 and down negative, everything else (NaN too) stop.
  std::string bytes = number >= 1.0    ? Bytes({8, 2})
                      : number <= -1.0 ? std::string()
                                       : Bytes({8, 1});
  // Protobuf leaves a field that holds zero off the wire, so negative is an empty request.
  return {path, bytes};
}

// Digits are inspected, not converted, so no length can overflow: "4294967296" is on. "0x10" ends
// at the x after a zero and is off, "1.9" is on, "-3" is off.
RecordedCall Light(const std::string& value) {
  // On when the leading integer is above zero: an optional sign, digits.
  size_t i = value.find_first_not_of(" \t\n\v\f\r");
  // An empty or blank value leaves i at npos, which fails both bounds tests below and gives off.
  bool negative = false;
  if (i != std::string::npos && (value[i] == '+' || value[i] == '-')) {
    negative = value[i++] == '-';
  }
  bool nonzero = false;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    nonzero = nonzero || value[i] != '0';
  }
  return {kLightPath, nonzero && !negative ? Bytes({8, 1}) : std::string()};
}

// GNU getopt with "p:t:z:l:r", default ordering, diagnostics on.
Outcome Model(const std::vector<std::string>& args, bool posixly_correct) {
  static const std::string kUsage =
      "Usage: ptzctl -p <pan> -t <tilt> -z <zoom> -l <light>\n";
  Outcome outcome;
  // Shared by words and separate values: an argument taken as a value is not looked at again as a
  // word.
  size_t next = 0;
  while (next < args.size()) {
    const std::string& word = args[next++];
    // This holds only where a word is expected; in "-p" "--" the dashes are the value of p and
    // mean stop.
    if (word == "--") break;
    if (word.size() < 2 ||
        word[0] != '-') {  // not an option: skipped, or the end
      if (posixly_correct) break;
      continue;
    }
    for (size_t j = 1; j < word.size(); ++j) {
      const char letter = word[j];
      if (letter == 'r') {
        outcome.calls.push_back({kResetPath, Bytes({8, 1})});
        continue;
      }
      if (letter != 'p' && letter != 't' && letter != 'z' && letter != 'l') {
        // The calls recorded so far stay in the outcome: options before the bad one have already
        // been carried out.
        outcome.err = std::string("ptzctl: invalid option -- '") + letter +
                      "'\n" + kUsage;
        outcome.exit_code = 1;
        return outcome;
      }
      std::string value;
      if (j + 1 < word.size()) {
        value = word.substr(j + 1);  // the rest of the word
      } else if (next < args.size()) {
        value = args[next++];  // the whole next word, whatever it is
      } else {
        outcome.err = std::string("ptzctl: option requires an argument -- '") +
                      letter + "'\n" + kUsage;
        outcome.exit_code = 1;
        return outcome;
      }
      switch (letter) {
        case 'p':
          outcome.calls.push_back(Move(kPanPath, value));
          break;
        case 't':
          outcome.calls.push_back(Move(kTiltPath, value));
          break;
        case 'z':
          outcome.calls.push_back(Move(kZoomPath, value));
          break;
        default:
          outcome.calls.push_back(Light(value));
      }
      break;  // the value ended the word
    }
  }
  return outcome;
}

class CommandLineGenerator {
 public:
  explicit CommandLineGenerator(unsigned seed) : random_(seed) {}

  std::vector<std::string> Next() {
    std::vector<std::string> args;
    const int words = Pick(0, 7);
    for (int i = 0; i < words; ++i) args.push_back(Word());
    return args;
  }

  bool Chance(int percent) { return Pick(0, 99) < percent; }

 private:
  int Pick(int low, int high) {
    return std::uniform_int_distribution<int>(low, high)(random_);
  }

  std::string Value() {
    // Several values look like options or words ("-t", "--", "p1"), since their meaning depends on
    // whether a value is expected there. Others sit just past integer ranges, such as 2147483648
    // and 4294967296.
    static const char* const kValues[] = {
        "1",          "-1",    "0",
        "0.5",        "-0.5",  "1.5",
        "1e10",       "-1e10", "inf",
        "-inf",       "nan",   "0x10",
        "abc",        "",      "5abc",
        "2147483648", "-t",    "--",
        "-",          " 7",    "-0x1p-2",
        "4294967296", "1.9",   "+3",
        "-0",         "0x",    "9999999999999999999999",
        "-r",         "p1"};
    if (Chance(15)) return std::to_string(Pick(-3, 3));
    return kValues[Pick(0, std::size(kValues) - 1)];
  }

  std::string Word() {
    // Fifteen of the twenty letters are real options, five are not. sizeof is 21 with the closing
    // null, so the last index drawn is 19.
    static const char kLetters[] = "ptzlrptzlrptzlrx:W?-";
    switch (Pick(0, 9)) {
      case 0:
        return "--";
      case 1: {
        static const char* const kWords[] = {"foo", "-", "", "bar baz", "1"};
        return kWords[Pick(0, std::size(kWords) - 1)];
      }
      case 2:
      case 3:
        return Value();
      // Six draws in ten build a cluster. A single '-' drawn as the letter makes "--", and r
      // followed by the value "abc" makes "-rabc", where a is read as an option letter.
      default: {
        std::string word = "-";
        const int letters = Pick(1, 3);
        for (int i = 0; i < letters; ++i)
          word += kLetters[Pick(0, sizeof kLetters - 2)];
        if (Chance(40)) word += Value();  // a value in the same word
        return word;
      }
    }
  }

  // A seed replays the same command lines only while the order of draws stays the same; one extra
  // Pick shifts all that follow.
  std::mt19937 random_;
};

std::string Describe(const std::vector<std::string>& args,
                     bool posixly_correct) {
  std::string text = posixly_correct ? "POSIXLY_CORRECT=1 ptzctl" : "ptzctl";
  for (const std::string& arg : args) text += " '" + arg + "'";
  return text;
}

TEST(PtzctlDifferential, RandomCommandLinesMatchTheModel) {
  const char* seed_text = std::getenv("PTZ_DIFF_SEED");
  const char* runs_text = std::getenv("PTZ_DIFF_RUNS");
  const unsigned seed =
      seed_text != nullptr ? std::strtoul(seed_text, nullptr, 10) : 20261216;
  const int runs = runs_text != nullptr ? std::atoi(runs_text) : 150;

  RawPeer service;
  ASSERT_TRUE(service.StartOnServicePort()) << service.error();
  CommandLineGenerator generate(seed);
  for (int run = 0; run < runs; ++run) {
    const std::vector<std::string> args = generate.Next();
    const bool posixly_correct = generate.Chance(15);
    SCOPED_TRACE("seed " + std::to_string(seed) + ", run " +
                 std::to_string(run) + ": " + Describe(args, posixly_correct));
    const Outcome expected = Model(args, posixly_correct);
    const size_t before = service.calls().size();
    // getopt tests only whether POSIXLY_CORRECT is set, so the other runs leave it out instead of
    // giving it another value.
    const ptz_test::RunResult actual = ptz_test::RunPtzctl(
        args, posixly_correct ? std::vector<std::string>{"POSIXLY_CORRECT=1"}
                              : std::vector<std::string>{});
    ASSERT_FALSE(actual.timed_out);
    // Fetched once, so that both iterators below belong to the same vector.
    const std::vector<RecordedCall> all = service.calls();
    EXPECT_EQ(std::vector<RecordedCall>(all.begin() + before, all.end()),
              expected.calls);
    EXPECT_EQ(actual.err, expected.err);
    EXPECT_EQ(actual.exit_code, expected.exit_code);
    EXPECT_EQ(actual.out, "");
    if (HasFailure()) break;  // one reproducible case is enough
  }
}

}  // namespace
