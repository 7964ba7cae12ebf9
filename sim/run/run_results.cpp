#include "sim/run/run_results.h"

#include <nlohmann/json.hpp>

namespace ptz_sim {
namespace {

using Json = nlohmann::json;

// A call in a mismatch, short: "pan stop after 1500 ms", "kpdPan stop at
// t 1000", "down at t 0".
std::string Brief(const Json& call) {
  if (!call.is_object()) return "none";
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
  const Json verdict = Json::parse(answer, nullptr, false);
  if (!verdict.is_object()) return {"HTTP " + std::to_string(status)};
  if (verdict.contains("error") && verdict["error"].is_string()) {
    return {verdict["error"].get<std::string>()};
  }
  // Every one where all were asked for, else the verdict itself.
  const auto all = verdict.find("mismatches");
  const Json each =
      all != verdict.end() && all->is_array() ? *all : Json::array({verdict});
  std::vector<std::string> lines;
  for (const Json& mismatch : each) {
    if (!mismatch.is_object()) continue;
    const std::size_t at = mismatch.value("at", std::size_t{0});
    const Json expected = mismatch.value("expected", Json());
    const Json got = mismatch.value("got", Json());
    std::string line =
        expected.is_object()
            ? "call " + std::to_string(at + 1) + " (" + Brief(expected) + ")"
            : "after call " + std::to_string(at);
    line += ": " + mismatch.value("why", std::string("mismatch"));
    if (got.is_object()) line += "; came: " + Brief(got);
    lines.push_back(line);
  }
  if (lines.empty()) lines.push_back("HTTP " + std::to_string(status));
  return lines;
}

}  // namespace ptz_sim
