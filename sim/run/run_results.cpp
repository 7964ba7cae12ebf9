/*
 * Fills the last fields of a RunOutcome by asking the simulator's control plane, and checks the
 * --expect file before the run needs it. Counts polls the state until no call is in flight and
 * stores the totals; Verify posts the expected calls and stores the verdict. Both go through Ask,
 * which records a stop in the shared outcome, so a stop heard during Counts makes the later Verify
 * skip its request. MismatchLines words a refusal for people, and those lines go both to `say_`
 * and into the outcome's mismatch.
 */
#include "sim/run/run_results.h"

#include <nlohmann/json.hpp>

#include "sim/base/descriptor.h"
#include "sim/control/body_bound.h"
#include "sim/control/verify_api.h"
#include "sim/http/http_types.h"

namespace ptz_sim {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// The largest --expect file: the body the control plane takes.
constexpr std::size_t kMaxExpectBytes = kMaxControlBodyBytes;

double SecondsSince(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

// A call in a mismatch, short: "pan stop after 1500 ms", "kpdPan stop at
// t 1000", "down at t 0".
std::string Brief(const Json& call) {
  if (!call.is_object()) return "none";
  // Strings come without their JSON quotes, other values as JSON writes them; a missing field is
  // empty.
  const auto text = [&call](const char* name) {
    const auto it = call.find(name);
    return it == call.end()  ? std::string()
           : it->is_string() ? it->get<std::string>()
                             : it->dump();
  };
  std::string brief = call.contains("event") ? text("event") : text("method");
  if (call.contains("argument")) brief += " " + text("argument");
  if (call.contains("after_ms")) brief += " after " + text("after_ms") + " ms";
  if (call.contains("t")) brief += " at t " + text("t");
  return brief;
}

}  // namespace

std::vector<std::string> MismatchLines(int status, const std::string& answer) {
  // Parsing without exceptions: an answer that is not JSON yields a discarded value, which is no
  // object, and the HTTP status is reported instead.
  const Json verdict = Json::parse(answer, nullptr, false);
  if (!verdict.is_object()) return {"HTTP " + std::to_string(status)};
  if (verdict.contains("error") && verdict["error"].is_string()) {
    return {verdict["error"].get<std::string>()};
  }
  // Every one where all were asked for, else the verdict itself.
  const auto all = verdict.find("mismatches");
  // A lone verdict is wrapped in an array, so that one loop serves both shapes.
  const Json each =
      all != verdict.end() && all->is_array() ? *all : Json::array({verdict});
  std::vector<std::string> lines;
  for (const Json& mismatch : each) {
    if (!mismatch.is_object()) continue;
    const std::size_t at = mismatch.value("at", std::size_t{0});
    const Json expected = mismatch.value("expected", Json());
    const Json got = mismatch.value("got", Json());
    // `at` counts from 0, so an expected call at 1 is "call 2". Where nothing was expected, the
    // same number is how many calls came before: 28 gives "after call 28".
    std::string line =
        expected.is_object()
            ? "call " + std::to_string(at + 1) + " (" + Brief(expected) + ")"
            : "after call " + std::to_string(at);
    line += ": " + mismatch.value("why", std::string("mismatch"));
    if (got.is_object()) line += "; came: " + Brief(got);
    lines.push_back(line);
  }
  // The result is never empty, so a refused verify has at least one line to show.
  if (lines.empty()) lines.push_back("HTTP " + std::to_string(status));
  return lines;
}

bool ReadExpected(const std::string& file, std::string* body,
                  std::string* error) {
  if (!ReadBounded(file, kMaxExpectBytes, body)) {
    *error = "--expect: cannot read " + file;
    return false;
  }
  if (body->size() > kMaxExpectBytes ||
      !Json::parse(*body, nullptr, false).is_object()) {
    *error = "--expect: " + file + " is not a JSON object of at most " +
             std::to_string(kMaxExpectBytes / 1024) +
             " KiB (the body POST "
             "/api/verify takes)";
    return false;
  }
  // The request is built here only to be checked; nothing is sent, and no simulator need be
  // running yet.
  HttpRequest asked;
  asked.method = "POST";
  asked.path = "/api/verify";
  asked.body = *body;
  HttpResponse refusal;
  if (VerifyRefused(asked, &refusal)) {
    *error = "--expect: " + file + ": " + RefusalReason(refusal);
    return false;
  }
  return true;
}

bool RunResults::Ask(const std::string& method, const std::string& path,
                     const std::string& body, ControlAnswer* answer,
                     std::string* why) {
  const ControlAsker::Asked asked =
      asker_->Ask(method, path, body, answer, why);
  // Stopped while it waits: what is known so far is the report.
  if (asked == ControlAsker::Asked::kStopped) {
    // Only a stop is recorded here; for any other failure the caller has just the false and `why`.
    outcome_->stopped_by = asker_->stop_signal();
  }
  return asked == ControlAsker::Asked::kAnswered;
}

void RunResults::Counts(std::chrono::milliseconds settle) {
  // A call whose caller the command's end took with it (a held one) ends
  // as gRPC sees its connection close: a moment of real time, waited for
  // so that the results hold it.
  const SteadyClock::time_point settle_by = SteadyClock::now() + settle;
  ControlAnswer answer;
  std::string why;
  bool asked = false;
  // The deadline is tested after the request, so a `settle` of 0, as a stopped run gives, still
  // asks once.
  while ((asked = Ask("GET", "/api/state", "", &answer, &why)) &&
         answer.status == 200 &&
         Json::parse(answer.body, nullptr, false).value("in_flight", 0) > 0 &&
         SteadyClock::now() < settle_by) {
    asker_->Pause(std::chrono::milliseconds(10));
  }
  // The last poll's answer is the one counted. If it was not a usable 200, the outcome's counts
  // stay as they were.
  const Json counts = Json::parse(answer.body, nullptr, false);
  if (asked && answer.status == 200 && counts.is_object()) {
    outcome_->calls = counts.value("calls", std::uint64_t{0});
    outcome_->failed = counts.value("failed", std::uint64_t{0});
    outcome_->simulated_ms = counts.value("t", std::int64_t{0});
  }
}

void RunResults::Verify(const std::string& expected) {
  // Set before anything can fail, so that a verify that was skipped or got no answer still appears
  // in the reports as one that did not pass.
  outcome_->verified = true;
  if (outcome_->stopped_by != 0) {
    outcome_->mismatch = "not verified: the run was stopped first";
    return;
  }
  const SteadyClock::time_point started = SteadyClock::now();
  ControlAnswer answer;
  std::string why;
  if (!Ask("POST", "/api/verify", expected, &answer, &why)) {
    outcome_->mismatch = why;
    say_("verify: " + why);
  } else {
    // Only a 200 is a pass; any other status is explained by MismatchLines.
    outcome_->verify_passed = answer.status == 200;
    if (!outcome_->verify_passed) {
      // Every mismatch a line on stderr; the JUnit has them with the
      // verify's whole answer.
      for (const std::string& line :
           MismatchLines(answer.status, answer.body)) {
        say_("verify: " + line);
        // The short lines go before the raw answer because JunitXml takes the first line of the
        // mismatch as the failure's message.
        outcome_->mismatch += line + "\n";
      }
      outcome_->mismatch += answer.body;
    }
  }
  // Also timed when the request failed; a verify skipped by a stop leaves 0.
  outcome_->verify_seconds = SecondsSince(started);
}

}  // namespace ptz_sim
