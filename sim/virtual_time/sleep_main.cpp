// virtual-time/sleep: `sleep` for scripts tested against ptz-sim with a
// manual clock. Put its folder first on PATH and a script's sleeps move
// ptz-sim's clock on instead of waiting: the script runs in milliseconds
// and the unit ends exactly where the sleeps put it. It never waits for
// real, and never returns without having moved the clock on.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

// One deadline for the whole exchange, however slowly a server trickles its
// answer: the library's timeouts are per read. The line it says is made
// before the alarm is set; a signal handler may only write it.
constexpr unsigned kDeadlineSeconds = 10;
char g_late_line[512];
char g_late_after_step_line[512];
volatile sig_atomic_t g_step_sent = 0;

void OnDeadline(int) {
  const char* line = g_step_sent ? g_late_after_step_line : g_late_line;
  const ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
  (void)ignored;
  _exit(1);
}

void SetDeadline(const std::string& where) {
  std::snprintf(g_late_line, sizeof g_late_line,
                "sleep: no answer from ptz-sim's control plane at %s within "
                "%u s\n",
                where.c_str(), kDeadlineSeconds);
  std::snprintf(g_late_after_step_line, sizeof g_late_after_step_line,
                "sleep: no answer from ptz-sim's control plane at %s within "
                "%u s; the step was sent and may have been applied\n",
                where.c_str(), kDeadlineSeconds);
  struct sigaction action {};
  action.sa_handler = &OnDeadline;
  sigaction(SIGALRM, &action, nullptr);
  alarm(kDeadlineSeconds);
}

// An answer as it came: its status and body (at most kMaxAnswer bytes).
struct Answer {
  int status = 0;
  std::string body;
};
constexpr std::size_t kMaxAnswer = 64 * 1024;

// One request; false, with why, when no whole answer came.
bool Exchange(httplib::Client& client, const httplib::Headers& headers,
              const std::string& method, const std::string& path,
              const std::string& body, Answer* answer, std::string* why) {
  httplib::Request req;
  req.method = method;
  req.path = path;
  req.headers = headers;
  if (!body.empty()) {
    req.body = body;
    req.set_header("Content-Type", "application/json");
  }
  // A body larger than any of ptz-sim's answers is not ptz-sim's.
  req.content_receiver = [answer](const char* data, std::size_t n,
                                  std::uint64_t, std::uint64_t) {
    if (answer->body.size() + n > kMaxAnswer) return false;
    answer->body.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error error = httplib::Error::Success;
  if (!client.send(req, res, error)) {
    *why = httplib::to_string(error);
    return false;
  }
  answer->status = res.status;
  return true;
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
  SetDeadline(where);
  httplib::Client client(address.host, address.port);
  client.set_connection_timeout(5);
  client.set_read_timeout(kDeadlineSeconds);
  client.set_write_timeout(kDeadlineSeconds);
  const httplib::Headers headers = {{"Host", address.HostHeader()}};

  // First the clock as it stands: that it is ptz-sim's, manual, and where.
  Answer before;
  if (!Exchange(client, headers, "GET", "/api/clock", "", &before, &error)) {
    return Fail("cannot reach ptz-sim's control plane at " + where + " (" +
                error + "): is ptz-sim running, with --clock manual?");
  }
  std::string clock;
  std::int64_t t_before = 0;
  if (!ClockOf(before, &clock, &t_before)) {
    return Fail("what answers at " + where +
                " is not ptz-sim's control plane (" + ErrorOf(before) +
                " to GET /api/clock)");
  }
  if (clock != "manual") {
    return Fail("ptz-sim's clock is real: start it with --clock manual");
  }
  if (ms == 0) return 0;

  Answer after;
  g_step_sent = 1;
  if (!Exchange(client, headers, "POST", "/api/clock/advance",
                "{\"ms\":" + std::to_string(ms) + "}", &after, &error)) {
    return Fail("no answer from ptz-sim at " + where + " (" + error +
                "); the step was sent and may have been applied");
  }
  std::int64_t t_after = 0;
  if (after.status == 409) {
    return Fail("ptz-sim at " + where +
                " cannot move its clock on: " + ErrorOf(after));
  }
  // Steps of other sleeps may come between: the clock is at least this
  // step on, never less.
  if (!ClockOf(after, &clock, &t_after) || clock != "manual" ||
      t_after < t_before + ms) {
    return Fail("ptz-sim at " + where + " did not move its clock on (" +
                ErrorOf(after) + " to the step)");
  }
  return 0;
}
