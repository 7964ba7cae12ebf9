/*
 * Turns the arguments of `ptz-sim run` into RunOptions, and those options into the simulator's own
 * argument list. One table of flags drives both the help and the parser. Simulator flags are
 * gathered in sim_args as flag and value pairs, judged by the simulator's parser before anything
 * starts, and replayed when its arguments are built. Flags are read up to the first word that is
 * not one, or up to "--"; what follows is the command, untouched.
 */
#include "sim/run/run_options.h"

#include <algorithm>
#include <cstdint>

#include "sim/base/text.h"
#include "sim/program/sim_options.h"

namespace ptz_sim {
namespace {

// One of run's own flags: its names, its value (none for a switch), its
// help, and what it sets.
struct RunFlag {
  // One string holds every spelling of a flag, as in "-h, --help".
  const char* names;
  const char* value;
  const char* help;
  // A plain function pointer, so the lambdas in the table capture nothing and reach the options
  // only through their arguments. False stops the parse, with *error set.
  bool (*set)(const std::string& flag, const std::string& value,
              RunOptions* options, std::string* error);
};

// A report's or the log's file, named.
template <std::string RunOptions::*file>
bool SetFile(const std::string& flag, const std::string& value,
             RunOptions* options, std::string* error) {
  if (value.empty()) {
    *error = flag + " needs a file name";
    return false;
  }
  options->*file = value;
  return true;
}

// Every flag of run's own, in the order --help lists them.
const RunFlag kRunFlags[] = {
    {"--expect", "FILE",
     "once COMMAND ends, verify the calls against FILE (the\n"
     "JSON that POST /api/verify takes); the first mismatch\n"
     "is printed",
     &SetFile<&RunOptions::expect_file>},
    {"--journal", "FILE", "write every call, one JSON object per line",
     &SetFile<&RunOptions::journal_file>},
    {"--junit", "FILE", "write JUnit XML: COMMAND's status and the verify",
     &SetFile<&RunOptions::junit_file>},
    {"--log", "FILE",
     "the simulator's log (--log-format text or json);\nnone by default",
     &SetFile<&RunOptions::log_file>},
    {"--name", "NAME",
     "the run's name in the summary and the JUnit (its\n"
     "test suite and cases); COMMAND's text by default",
     [](const std::string&, const std::string& value, RunOptions* o,
        std::string* error) {
       if (!PrintableName(value, 200)) {
         *error = "--name: 1 to 200 printable bytes, got: " + value;
         return false;
       }
       o->name = value;
       return true;
     }},
    {"--watch", "N",
     "also serve the run's control plane and live view on\n"
     "the machine's own localhost:N (0 picks a port), to\n"
     "watch the run from a browser, at the URL a line gives\n"
     "(its token is required of every request)",
     [](const std::string&, const std::string& value, RunOptions* o,
        std::string* error) {
       std::uint64_t port = 0;
       // 0 is accepted, as it asks for a free port, and the upper bound fits the int that it is
       // cast to.
       if (!ParseDigits(value, 65535, &port)) {
         *error = "--watch: not a port number: " + value;
         return false;
       }
       o->watch_port = static_cast<int>(port);
       return true;
     }},
    {"--shared-host", nullptr,
     "no private network: the machine's own ports, one run\n"
     "of yours at a time (it waits for the one before)",
     [](const std::string&, const std::string&, RunOptions* o, std::string*) {
       o->shared_host = true;
       return true;
     }},
    // The simulator's flag, passed on; the run preloads nothing for it.
    {"--clock", "real", "a real clock, and nothing preloaded",
     [](const std::string& flag, const std::string& value, RunOptions* o,
        std::string*) {
       // Case does not matter, so "REAL" also turns the manual clock off. Other values leave it on
       // here, and a wrong one is left to the simulator's parser.
       o->manual_clock = Lower(value) != "real";
       o->sim_args.insert(o->sim_args.end(), {flag, value});
       return true;
     }},
    {"-h, --help", nullptr, "this text",
     [](const std::string&, const std::string&, RunOptions* o, std::string*) {
       o->help = true;
       return true;
     }},
};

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

)" + FlagRowsHelp(kRunFlags, 23) +
         R"(  The simulator's other flags (--fail, --refuse, --delay, --faults,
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

// Walks the flags and sorts each into run's own, the simulator's, or an error, then checks what
// was gathered. On false the options may be partly filled, since each flag is stored as it is
// read.
bool ParseRunOptions(const std::vector<std::string>& args, RunOptions* options,
                     std::string* error) {
  FlagReader flags(args);
  // Starts past the last argument, so a line of nothing but flags gives an empty command, which is
  // refused below.
  std::size_t command_at = args.size();
  while (flags.Next()) {
    const std::string flag = flags.flag();
    if (flags.arg() == "--") {
      // The "--" itself is dropped: in {"--shared-host", "--", "ls"} it is at 1, and the command
      // starts at 2. A command whose name begins with a dash can be given only this way.
      command_at = flags.at() + 1;
      break;
    }
    if (flag.empty() || flag[0] != '-') {  // the command
      // The word itself is the command's first, so unlike after "--" nothing is skipped. Later
      // words that look like flags belong to the command.
      command_at = flags.at();
      break;
    }
    // Looked up in both tables, and run's own row wins: that is how --clock gets to set
    // manual_clock as well as being passed on.
    const RunFlag* own = FindFlagRow(kRunFlags, flag);
    const SimFlag* sim = FindSimFlag(flag);
    // A switch takes no value, but for help, which is help however asked.
    const bool help = flag == "--help" || flag == "-h";
    std::string value;
    if (own != nullptr &&
        (own->value != nullptr || !flags.has_value() || help)) {
      // A switch of run's own that was given a value does not get here: it matches none of the
      // branches but the last, and is reported as an unknown argument.
      if (own->value != nullptr && !flags.TakeValue(&value, error)) {
        return false;
      }
      if (!own->set(flag, value, options, error)) return false;
      // Returns before the check for a command, so asking for help needs none.
      if (options->help) return true;
    } else if (own == nullptr && sim != nullptr && sim->owned_by_run) {
      *error = flag + " is not for ptz-sim run (see ptz-sim run --help)";
      return false;
    } else if (own == nullptr && sim != nullptr && sim->value != nullptr) {
      // Passed on: the simulator's own parser judges it below.
      if (!flags.TakeValue(&value, error)) return false;
      // Always two entries, flag then value, because SimulatorArgs steps through this list by
      // twos.
      options->sim_args.insert(options->sim_args.end(), {flag, value});
    } else {
      *error = "unknown argument: " + flags.arg() + " (see ptz-sim run --help)";
      return false;
    }
  }
  options->command.assign(args.begin() + static_cast<long>(command_at),
                          args.end());
  if (options->command.empty()) {
    *error = std::string("no command to run (") + kRunSynopsis + ")";
    return false;
  }
  // The simulator's own parser judges its flags, as ptz-sim itself would.
  SimOptions sim;
  // A bad value is thus reported before a simulator exists. Of the parsed result only the unit's
  // name and file are kept; the simulator gets the flags as text and parses them again.
  if (!ParseSimOptions(options->sim_args, &sim, error)) return false;
  options->unit_name = sim.unit.name;
  options->unit_file = sim.unit.file;
  return true;
}

// Builds the simulator's command line from the gathered pairs and from what the run itself
// decides: the clock, the log and the descriptors.
std::vector<std::string> SimulatorArgs(const RunOptions& options,
                                       const std::string& clock_socket,
                                       bool logged, const SimulatorFds& fds) {
  std::vector<std::string> args;
  // The clock is written just once, from manual_clock: here with its socket when manual, or after
  // the loop when real. The user's own --clock pairs are skipped in between, so when the flag is
  // repeated the last one decides.
  if (options.manual_clock) {
    args.insert(args.end(),
                {"--clock", "manual", "--clock-socket", clock_socket});
  }
  for (std::size_t i = 0; i + 1 < options.sim_args.size(); i += 2) {
    // With no log there is nothing to format, and --quiet is passed instead.
    if (options.sim_args[i] == "--log-format" && !logged) continue;
    if (options.sim_args[i] == "--clock") continue;  // said above
    args.push_back(options.sim_args[i]);
    args.push_back(options.sim_args[i + 1]);
  }
  if (!options.manual_clock) args.insert(args.end(), {"--clock", "real"});
  if (!logged) args.push_back("--quiet");
  // Descriptors are passed by number, so they must be open in the simulator under the same numbers
  // as in `fds`.
  args.insert(args.end(),
              {"--ready-fd", std::to_string(fds.ready), "--exit-with-parent"});
  // A negative descriptor means that no journal is wanted, and the flag is left out.
  if (fds.journal >= 0) {
    args.insert(args.end(), {"--journal-fd", std::to_string(fds.journal)});
  }
  // The flag is repeated for each descriptor, so an empty list adds nothing.
  for (int fd : fds.watch) {
    args.insert(args.end(), {"--http-fd", std::to_string(fd)});
  }
  return args;
}

}  // namespace ptz_sim
