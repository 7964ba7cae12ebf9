// virtual-time/sleep: `sleep` for scripts tested against ptz-sim with a
// manual clock. Put its folder first on PATH and a script's sleeps move
// ptz-sim's clock on instead of waiting: the script runs in milliseconds
// and the unit ends exactly where the sleeps put it. It never waits for
// real, and never returns without having moved the clock on.
#include <httplib.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim_clock.h"
#include "sleep_operands.h"

namespace {

constexpr char kUsage[] =
    "Usage: sleep NUMBER[SUFFIX]...\n"
    "Moves ptz-sim's manual clock on by the sum of the NUMBERs (SUFFIX s,\n"
    "m, h or d; seconds when none) instead of waiting, and returns once\n"
    "ptz-sim has moved it. ptz-sim's control plane is at localhost:48058,\n"
    "or at the host:port in PTZ_SIM_HTTP. Exit status 1, with one line on\n"
    "stderr, when the operands are bad, ptz-sim is not reachable, or its\n"
    "clock is real (start it with --clock manual).\n";

int Fail(const std::string& why) {
  std::fprintf(stderr, "sleep: %s\n", why.c_str());
  return 1;
}

// A text field of a JSON answer; "" when there is none.
std::string FieldOf(const httplib::Result& res, const char* name) {
  const nlohmann::json body = nlohmann::json::parse(res->body, nullptr, false);
  if (body.is_object() && body.contains(name) && body[name].is_string()) {
    return body[name].get<std::string>();
  }
  return "";
}

// The "error" of a JSON answer, or the body as it is.
std::string ErrorOf(const httplib::Result& res) {
  const std::string error = FieldOf(res, "error");
  return error.empty() ? res->body : error;
}

}  // namespace

int main(int argc, char* argv[]) {
  std::vector<std::string> operands;
  bool options_end = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!options_end && arg == "--") {
      options_end = true;
    } else if (!options_end && arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      operands.push_back(arg);
    }
  }
  std::int64_t ms = 0;
  std::string error;
  if (!ptz_sim::SleepMilliseconds(operands, ptz_sim::SimClock::kMaxStepMs, &ms,
                                  &error)) {
    return Fail(error);
  }

  const char* env = std::getenv("PTZ_SIM_HTTP");
  const std::string where = env != nullptr ? env : "localhost:48058";
  ptz_sim::ControlAddress address;
  if (!ptz_sim::ParseControlAddress(where, &address, &error)) {
    return Fail("PTZ_SIM_HTTP: " + error);
  }
  httplib::Client client(address.host, address.port);
  client.set_connection_timeout(5);
  client.set_read_timeout(10);
  client.set_write_timeout(10);
  const httplib::Headers headers = {{"Host", address.HostHeader()}};
  // Nothing to move on by: still, a clock that is not manual is an error.
  httplib::Result res = ms == 0
                            ? client.Get("/api/clock", headers)
                            : client.Post("/api/clock/advance", headers,
                                          "{\"ms\":" + std::to_string(ms) + "}",
                                          "application/json");
  if (!res) {
    return Fail("cannot reach ptz-sim's control plane at " + where + " (" +
                httplib::to_string(res.error()) +
                "): is ptz-sim running, with --clock manual?");
  }
  if (res->status == 200 && ms == 0 && FieldOf(res, "clock") != "manual") {
    return Fail("ptz-sim's clock is real: start it with --clock manual");
  }
  if (res->status == 409) {
    return Fail("ptz-sim at " + where +
                " cannot move its clock on: " + ErrorOf(res));
  }
  if (res->status != 200) {
    return Fail("ptz-sim at " + where + " answered " +
                std::to_string(res->status) + ": " + ErrorOf(res));
  }
  return 0;
}
