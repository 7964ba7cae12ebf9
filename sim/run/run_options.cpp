#include "sim/run/run_options.h"

#include <algorithm>
#include <cstdint>

#include "sim/base/text.h"
#include "sim/program/sim_options.h"

namespace ptz_sim {
namespace {

// The simulator's flags that take a value, which `run` passes on.
bool SimFlagTakesValue(const std::string& flag) {
  const SimFlag* known = FindSimFlag(flag);
  return known != nullptr && known->value != nullptr && !known->owned_by_run;
}

// The simulator's flags that `run` sets itself, or that make no sense
// under it.
bool SimFlagOwnedByRun(const std::string& flag) {
  const SimFlag* known = FindSimFlag(flag);
  return known != nullptr && known->owned_by_run;
}

}  // namespace

std::string RunHelp() {
  return R"(Usage: ptz-sim run [OPTIONS] [--] COMMAND [ARG...]

Runs COMMAND against a simulator of its own: both in a private network
(ports 48057 and 48058 are theirs, so runs go side by side) and a private
process tree (when the run ends, however it ends, everything it started
ends). The simulator is ready before COMMAND starts. Its clock is manual:
COMMAND's sleeps move it on instead of waiting, through virtual-time's
`sleep` first on PATH and the time library preloaded (LD_PRELOAD), and its
clock reads include the time moved on. COMMAND finds the control plane in
PTZ_SIM_HTTP; stdin, stdout and stderr are its own.

  --expect FILE        once COMMAND ends, verify the calls against FILE (the
                       JSON that POST /api/verify takes); the first mismatch
                       is printed
  --journal FILE       write every call, one JSON object per line
  --junit FILE         write JUnit XML: COMMAND's status and the verify
  --log FILE           the simulator's log (--log-format text or json);
                       none by default
  --name NAME          the run's name in the summary and the JUnit (its
                       test suite and cases); COMMAND's text by default
  --watch N            also serve the run's control plane and live view on
                       the machine's own localhost:N (0 picks a port), to
                       watch the run from a browser, at the URL a line gives
                       (its token is required of every request)
  --shared-host        no private network: the machine's own ports, one run
                       of yours at a time (it waits for the one before)
  --clock real         a real clock, and nothing preloaded
  -h, --help           this text
  The simulator's other flags (--fail, --refuse, --delay, --faults,
  --restart-at, --unit, --log-format) as ptz-sim takes them; its ports are
  48057 and 48058, as on the device.

One line on stderr at the end: what ran, its status, the calls, the verify,
simulated and wall time. Exit status: COMMAND's own (128+N when a signal N
ended it); 1 when COMMAND exited 0 but the verify failed; 125 when the run
could not be made (the system refuses a private network without root, a
port taken with --shared-host, a bad flag); 126 and 127 for a COMMAND not
executable or not found; 130, 143 and 129 for SIGINT, SIGTERM and SIGHUP to
the run. The reports are written however the run ends: stopped, with what
was done by then; not made, with why.
)";
}

bool ParseRunOptions(const std::vector<std::string>& args, RunOptions* options,
                     std::string* error) {
  FlagReader flags(args);
  std::size_t command_at = args.size();
  while (flags.Next()) {
    const std::string flag = flags.flag();
    const bool has_value = flags.has_value();
    if (flags.arg() == "--") {
      command_at = flags.at() + 1;
      break;
    }
    if (flag.empty() || flag[0] != '-') {  // the command
      command_at = flags.at();
      break;
    }
    std::string value;
    auto take_value = [&]() { return flags.TakeValue(&value, error); };
    if (flag == "--help" || flag == "-h") {
      options->help = true;
      return true;
    } else if (flag == "--shared-host" && !has_value) {
      options->shared_host = true;
    } else if (flag == "--expect" || flag == "--journal" || flag == "--junit" ||
               flag == "--log") {
      if (!take_value()) return false;
      if (value.empty()) {
        *error = flag + " needs a file name";
        return false;
      }
      std::string& file = flag == "--expect"    ? options->expect_file
                          : flag == "--journal" ? options->journal_file
                          : flag == "--junit"   ? options->junit_file
                                                : options->log_file;
      file = value;
    } else if (flag == "--name") {
      if (!take_value()) return false;
      if (!PrintableName(value, 200)) {
        *error = "--name: 1 to 200 printable bytes, got: " + value;
        return false;
      }
      options->name = value;
    } else if (flag == "--watch") {
      if (!take_value()) return false;
      std::uint64_t port = 0;
      if (!ParseDigits(value, 65535, &port)) {
        *error = "--watch: not a port number: " + value;
        return false;
      }
      options->watch_port = static_cast<int>(port);
    } else if (SimFlagOwnedByRun(flag)) {
      *error = flag + " is not for ptz-sim run (see ptz-sim run --help)";
      return false;
    } else if (SimFlagTakesValue(flag)) {
      if (!take_value()) return false;
      if (flag == "--clock") options->manual_clock = Lower(value) != "real";
      options->sim_args.push_back(flag);
      options->sim_args.push_back(value);
    } else {
      *error = "unknown argument: " + flags.arg() + " (see ptz-sim run --help)";
      return false;
    }
  }
  options->command.assign(args.begin() + static_cast<long>(command_at),
                          args.end());
  if (options->command.empty()) {
    *error = "no command to run (ptz-sim run [OPTIONS] -- COMMAND [ARG...])";
    return false;
  }
  // The simulator's own parser judges its flags, as ptz-sim itself would.
  SimOptions sim;
  if (!ParseSimOptions(options->sim_args, &sim, error)) return false;
  options->unit_name = sim.unit.name;
  options->unit_file = sim.unit.file;
  return true;
}

std::vector<std::string> SimulatorArgs(const RunOptions& options,
                                       const std::string& clock_socket,
                                       bool logged, int ready_fd,
                                       const std::vector<int>& watch_fds) {
  std::vector<std::string> args;
  if (options.manual_clock) {
    args.insert(args.end(),
                {"--clock", "manual", "--clock-socket", clock_socket});
  }
  for (std::size_t i = 0; i + 1 < options.sim_args.size(); i += 2) {
    if (options.sim_args[i] == "--log-format" && !logged) continue;
    if (options.sim_args[i] == "--clock") continue;  // said above
    args.push_back(options.sim_args[i]);
    args.push_back(options.sim_args[i + 1]);
  }
  if (!options.manual_clock) args.insert(args.end(), {"--clock", "real"});
  if (!logged) args.push_back("--quiet");
  args.insert(args.end(),
              {"--ready-fd", std::to_string(ready_fd), "--exit-with-parent"});
  for (int fd : watch_fds) {
    args.insert(args.end(), {"--http-fd", std::to_string(fd)});
  }
  return args;
}

}  // namespace ptz_sim
