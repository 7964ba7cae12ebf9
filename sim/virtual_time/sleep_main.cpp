// virtual-time/sleep: `sleep` for scripts tested against ptz-sim with a
// manual clock. Put its folder first on PATH and a script's sleeps move
// ptz-sim's clock on instead of waiting: the script runs in milliseconds
// and the unit ends exactly where the sleeps put it. It never waits for
// real, and never returns without having moved the clock on.
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/base/control_address.h"
#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/virtual_time/clock_step_export.h"
#include "sim/virtual_time/clock_wait.h"
#include "sim/virtual_time/sleep_operands.h"

namespace {

constexpr char kUsage[] =
    "Usage: sleep NUMBER[SUFFIX]...\n"
    "  or:  sleep OPTION\n"
    "Moves ptz-sim's manual clock on by the sum of the NUMBERs (SUFFIX s,\n"
    "m, h or d; seconds when none) instead of waiting, and returns once\n"
    "ptz-sim has moved it. ptz-sim's control plane is at localhost:%u,\n"
    "or at the host:port in PTZ_SIM_HTTP. Exit status 1, with one line on\n"
    "stderr, when the operands are bad, ptz-sim is not reachable, or its\n"
    "clock is real (start it with --clock manual).\n"
    "\n"
    "      --help     display this help and exit\n"
    "      --version  output version information and exit\n";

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

// The HTTP side, from the folder above ours (where ptz-sim's build and its
// package put it): loaded only here, outside a run.
PtzSimStepClock LoadStep(std::string* error) {
  char self[4096] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path =
      n > 0 ? std::string(self, static_cast<std::size_t>(n)) : "";
  for (int up = 0; up < 2 && !path.empty(); ++up) {
    path = path.substr(0, path.rfind('/'));
  }
  path += std::string("/") + kPtzSimStepLibrary;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    *error = std::string("cannot load ") + dlerror();
    return nullptr;
  }
  auto found =
      reinterpret_cast<PtzSimStepClock>(dlsym(library, "ptz_sim_step_clock"));
  if (found == nullptr) *error = path + " is not virtual time's own";
  return found;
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
      std::printf(kUsage, unsigned{ptz_protocol::kSimControlPort});
      return 0;
    } else if (!options_end && arg == "--version") {
      std::puts("sleep (ptz-sim virtual time) " PTZ_PROJECT_VERSION);
      return 0;
    } else {
      operands.push_back(arg);
    }
  }
  std::int64_t ns = 0;
  std::string error;
  if (!ptz_sim::SleepNanoseconds(operands, ptz_sim::SimClock::kMaxStepMs, &ns,
                                 &error)) {
    return Fail(error);
  }
  // Inside a run: a wait on the run's clock, like every other process's,
  // which the simulator moves on once the whole run waits.
  if (ptz_sim::PublishedClock* clock = ptz_sim::OpenRunClock(&error);
      clock != nullptr || !error.empty()) {
    if (clock == nullptr) return Fail(error);
    const std::int64_t deadline = clock->now_ns.load() + ns;
    for (;;) {
      switch (ptz_sim::WaitForClock(clock, deadline)) {
        case ptz_sim::WaitEnd::kReached:
          return 0;
        case ptz_sim::WaitEnd::kInterrupted:
          continue;  // as GNU sleep: a handled signal does not cut it short
        case ptz_sim::WaitEnd::kGone:
          return Fail("the simulator has gone: its clock will not move again");
        case ptz_sim::WaitEnd::kNoSlot:
          return Fail(
              "every place on the run's clock for a waiting thread "
              "is taken");
      }
    }
  }
  // Outside a run: a step of the manual clock, which moves in whole
  // milliseconds.
  std::int64_t ms = 0;
  ptz_sim::SleepMilliseconds(operands, ptz_sim::SimClock::kMaxStepMs, &ms,
                             &error);

  const char* named = std::getenv("PTZ_SIM_HTTP");
  const std::string where =
      named != nullptr
          ? named
          : "localhost:" + std::to_string(ptz_protocol::kSimControlPort);
  ptz_sim::ControlAddress address;
  if (!ptz_sim::ParseControlAddress(where, &address, &error)) {
    return Fail("PTZ_SIM_HTTP: " + error);
  }
  const PtzSimStepClock step = LoadStep(&error);
  if (step == nullptr) return Fail(error);
  SetDeadline(where);
  char why[512] = {};
  if (step(ms, &g_step_sent, why, sizeof why) == 0) return Fail(why);
  return 0;
}
