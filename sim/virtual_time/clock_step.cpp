#include "sim/virtual_time/clock_step.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "protocol/driver_service.h"
#include "sim/base/control_client.h"

namespace ptz_sim {
namespace {

using Answer = ControlAnswer;

// One request; false, with why, when no whole answer came. The library's
// timeouts are per read; the shim bounds the whole exchange besides.
bool Exchange(const ControlAddress& address, const std::string& method,
              const std::string& path, const std::string& body, Answer* answer,
              std::string* why) {
  ControlRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  return AskControlPlane(address, request, answer, why);
}

// The clock an answer of ptz-sim's gives, {"clock":"manual","t":T}: false
// when the answer is not one.
bool ClockOf(const Answer& answer, std::string* clock, std::int64_t* t) {
  const nlohmann::json body =
      nlohmann::json::parse(answer.body, nullptr, false);
  if (answer.status != 200 || !body.is_object() || !body.contains("clock") ||
      !body["clock"].is_string() || !body.contains("t") ||
      !body["t"].is_number_integer()) {
    return false;
  }
  *clock = body["clock"].get<std::string>();
  *t = body["t"].get<std::int64_t>();
  return (*clock == "manual" || *clock == "real") && *t >= 0;
}

// What an answer says went wrong: ptz-sim's JSON "error", in one line, or
// only its status; never a body of another server's, which may be a page.
std::string ErrorOf(const Answer& answer) {
  const nlohmann::json body =
      nlohmann::json::parse(answer.body, nullptr, false);
  std::string error = "HTTP " + std::to_string(answer.status);
  if (body.is_object() && body.contains("error") && body["error"].is_string()) {
    std::string text = body["error"].get<std::string>().substr(0, 300);
    for (char& c : text) {
      if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    }
    error += ": " + text;
  }
  return error;
}

}  // namespace

bool ControlAddressFromEnvironment(ControlAddress* address, std::string* where,
                                   std::string* error) {
  const char* env = std::getenv("PTZ_SIM_HTTP");
  *where = env != nullptr
               ? env
               : "localhost:" + std::to_string(ptz_protocol::kSimControlPort);
  if (ParseControlAddress(*where, address, error)) return true;
  *error = "PTZ_SIM_HTTP: " + *error;
  return false;
}

bool StepSimClock(const ControlAddress& address, const std::string& where,
                  std::int64_t ms, volatile std::sig_atomic_t* step_sent,
                  std::string* error) {
  // First the clock as it stands: that it is ptz-sim's, manual, and where.
  Answer before;
  std::string why;
  if (!Exchange(address, "GET", "/api/clock", "", &before, &why)) {
    *error = "cannot reach ptz-sim's control plane at " + where + " (" + why +
             "): is ptz-sim running, with --clock manual?";
    return false;
  }
  std::string clock;
  std::int64_t t_before = 0;
  if (!ClockOf(before, &clock, &t_before)) {
    *error = "what answers at " + where + " is not ptz-sim's control plane (" +
             ErrorOf(before) + " to GET /api/clock)";
    return false;
  }
  if (clock != "manual") {
    *error = "ptz-sim's clock is real: start it with --clock manual";
    return false;
  }
  if (ms == 0) return true;

  Answer after;
  if (step_sent != nullptr) *step_sent = 1;
  if (!Exchange(address, "POST", "/api/clock/advance",
                "{\"ms\":" + std::to_string(ms) + "}", &after, &why)) {
    *error = "no answer from ptz-sim at " + where + " (" + why +
             "); the step was sent and may have been applied";
    return false;
  }
  if (after.status == 409) {
    *error =
        "ptz-sim at " + where + " cannot move its clock on: " + ErrorOf(after);
    return false;
  }
  // Steps of other sleeps may come between: the clock is at least this
  // step on, never less.
  std::int64_t t_after = 0;
  if (!ClockOf(after, &clock, &t_after) || clock != "manual" ||
      t_after < t_before + ms) {
    *error = "ptz-sim at " + where + " did not move its clock on (" +
             ErrorOf(after) + " to the step)";
    return false;
  }
  return true;
}

}  // namespace ptz_sim
