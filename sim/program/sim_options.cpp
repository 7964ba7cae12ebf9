/*
 * Turns ptz-sim's arguments into a SimOptions. ParseSimOptions takes one argument at a time, finds
 * its row in kSimFlags, checks whether that row wants a value, and calls the row's setter, which
 * checks the text and writes the result into the options. The same table answers FindSimFlag and
 * the help, so a new row is parsed and listed at once. Rules that involve two flags wait until
 * every argument is read, so they hold in whatever order the flags are given. The first failure
 * ends the reading with one reason in *error; what earlier flags set stays in *options, so a
 * caller must not use it after false.
 */
#include "sim/program/sim_options.h"

#include <chrono>
#include <cstdint>

#include "sim/base/descriptor.h"
#include "sim/base/text.h"
#include "sim/program/device_flags.h"

namespace ptz_sim {
namespace {

// Reads a whole number from min to max. ParseDigits gets max as its limit, so only the lower bound
// is compared here. min must not be negative: cast to unsigned it would become huge and refuse
// every number. *value is written on success only.
bool Integer(const std::string& text, long min, long max, long* value) {
  std::uint64_t number = 0;
  if (!ParseDigits(text, static_cast<std::uint64_t>(max), &number) ||
      number < static_cast<std::uint64_t>(min)) {
    return false;
  }
  *value = static_cast<long>(number);
  return true;
}

// A port, 0 to 65535, of --port or --http-port.
bool SetPort(const std::string& flag, const std::string& value, int* port,
             std::string* error) {
  // Parsed into a long of its own, so that a refused value leaves *port as it was. The range makes
  // the later cast to int lossless.
  long number = 0;
  if (!Integer(value, 0, 65535, &number)) {
    *error = flag + ": not a port number: " + value;
    return false;
  }
  *port = static_cast<int>(number);
  return true;
}

// An inherited descriptor, 3 or more, of --ready-fd or --http-fd.
bool InheritedFd(const std::string& flag, const std::string& value, int* fd,
                 std::string* error) {
  // Descriptors 0, 1 and 2 are the standard streams, and the log goes to stdout, so "2" is refused
  // and "3" is the first one taken. A set descriptor is therefore never negative, which keeps -1
  // free to mean none.
  long number = 0;
  if (!Integer(value, 3, 65535, &number)) {
    *error = flag + ": not an inherited descriptor (3 or more): " + value;
    return false;
  }
  *fd = static_cast<int>(number);
  return true;
}

// --restart-at T:DOWN_MS[:home], as POST /api/service/restart takes it.
bool SetRestartAt(const std::string& flag, const std::string& value,
                  SimOptions* options, std::string* error) {
  // For "5000:2000:home", first is 4 and second is 9: the time is the 4 characters before first,
  // the length of the outage is the 9 - 4 - 1 = 4 characters between the colons, and rest is
  // "home".
  const std::size_t first = value.find(':');
  // With no first colon there is no second to look for, so npos is carried over. Searching from
  // npos + 1 would wrap round to the start of the text.
  const std::size_t second =
      first == std::string::npos ? first : value.find(':', first + 1);
  long at_ms = 0;
  long down_ms = 0;
  // Without a second colon rest is empty, which the test below lets through because it looks at
  // rest only when second was found. So "5000:2000" is taken, while "5000:2000:" and
  // "5000:2000:home:x" are refused.
  const std::string rest =
      second == std::string::npos ? "" : value.substr(second + 1);
  if (first == std::string::npos ||
      !Integer(value.substr(0, first), 0, SimClock::kMaxMillis, &at_ms) ||
      !Integer(value.substr(first + 1, second == std::string::npos
                                           ? std::string::npos
                                           : second - first - 1),
               0, SimClock::kMaxStepMs, &down_ms) ||
      (second != std::string::npos && rest != "home")) {
    *error = flag +
             ": expected T:DOWN_MS[:home], the clock's t and how long the "
             "service is down, in whole ms (DOWN_MS 0 to " +
             std::to_string(SimClock::kMaxStepMs) + "), got: " + value;
    return false;
  }
  // Tested before the push, so the list never grows past kMaxRestarts, and the refused restart
  // leaves it unchanged.
  if (options->restarts.size() >= ServiceSwitch::kMaxRestarts) {
    *error = flag + ": at most " + std::to_string(ServiceSwitch::kMaxRestarts) +
             " of them";
    return false;
  }
  options->restarts.push_back({at_ms, down_ms, rest == "home"});
  return true;
}

// Every flag of ptz-sim, in the order --help lists them: what it reads and
// what it sets. `ptz-sim run` passes on those it does not set itself.
const SimFlag kSimFlags[] = {
    // A run's ports are fixed: ptzctl calls 48057 wherever it runs.
    {"--port", "N", "port to listen on (default {port}; 0 picks a free one)",
     true,
     [](const std::string& flag, const std::string& value, SimOptions* o,
        std::string* error) { return SetPort(flag, value, &o->port, error); }},
    {"--http-port", "N",
     "the control plane's port (default {http_port}; 0 picks\n"
     "a free one)",
     true,
     [](const std::string& flag, const std::string& value, SimOptions* o,
        std::string* error) {
       return SetPort(flag, value, &o->http_port, error);
     }},
    {"--no-http", nullptr, "no control plane", true,
     [](const std::string&, const std::string&, SimOptions* o, std::string*) {
       // A port given with --http-port is still accepted next to this; the simulator binds it only
       // when the control plane is on.
       o->http = false;
       return true;
     }},
    {"-q, --quiet", nullptr, "no log on stdout (default: one line per command)",
     true,
     [](const std::string&, const std::string&, SimOptions* o, std::string*) {
       o->quiet = true;
       return true;
     }},
    {"--log-format", "FORMAT",
     "text (default) or json: one JSON object per command", false,
     [](const std::string&, const std::string& value, SimOptions* o,
        std::string* error) {
       // Compared in lower case, so "JSON" works too; the refusal quotes the value as it was
       // typed.
       const std::string format = Lower(value);
       if (format != "text" && format != "json") {
         *error = "--log-format: text or json, got: " + value;
         return false;
       }
       o->log_format = format == "json" ? LogFormat::kJson : LogFormat::kText;
       return true;
     }},
    {"--clock", "MODE",
     "real (default), or manual: time stands still until\n"
     "POST /api/clock/advance moves it on, for tests that\n"
     "never wait (see virtual-time/sleep)",
     false,
     [](const std::string&, const std::string& value, SimOptions* o,
        std::string* error) {
       const std::string clock = Lower(value);
       if (clock != "real" && clock != "manual") {
         *error = "--clock: real or manual, got: " + value;
         return false;
       }
       // Only the two names get this far, so whatever is not "manual" is "real".
       o->clock = clock == "manual" ? ClockMode::kManual : ClockMode::kReal;
       return true;
     }},
    {"--fail", "METHOD=CODE[:MESSAGE]",
     "answer METHOD with that failure status; repeatable", false, &SetFail},
    {"--refuse", "METHOD",
     "answer METHOD OK with state false and leave it undone,\n"
     "as the unit answers at a limit; repeatable",
     false, &SetRefuse},
    {"--delay", "METHOD=MS",
     "hold METHOD's answer MS milliseconds; on a manual\n"
     "clock, the clock moves on by the hold at once (past\n"
     "the caller's deadline: by that, and the call ends\n"
     "4 Deadline Exceeded); repeatable",
     false, &SetDelay},
    {"--faults", "FILE",
     "every method's fault entries from FILE, as PUT\n"
     "/api/faults takes them (a restart at a call,\n"
     "{\"kpdPan\":{\"down_ms\":2000,\"after\":4}}, too)",
     false, &SetFaults},
    {"--unit", "FILE",
     "simulate the unit FILE profiles (ranges, speeds, ramps,\n"
     "reset, limits, answer times; see ptz-sim(1) UNIT\n"
     "PROFILES); default: the unit of\n"
     "/usr/share/ptz-sim/units/default.json",
     false, &SetUnit},
    {"--restart-at", "T:DOWN_MS[:home]",
     "the service down at t T ms on the clock, back DOWN_MS\n"
     "later (homed with :home); repeatable",
     false, &SetRestartAt},
    {"--ready-fd", "N",
     "once both listeners accept, write one JSON line\n"
     "naming this instance ({\"pid\":P,\"instance\":ID,...})\n"
     "on inherited descriptor N and close it",
     true,
     [](const std::string& flag, const std::string& value, SimOptions* o,
        std::string* error) {
       return InheritedFd(flag, value, &o->ready_fd, error);
     }},
    {"--journal-fd", "N",
     "write every call kept (and the service's changes),\n"
     "one JSON object per line, to inherited descriptor N\n"
     "as it is kept, in the history's order",
     true,
     [](const std::string& flag, const std::string& value, SimOptions* o,
        std::string* error) {
       return InheritedFd(flag, value, &o->journal_fd, error);
     }},
    {"--exit-with-parent", nullptr,
     "stop when the process that started ptz-sim ends", true,
     [](const std::string&, const std::string&, SimOptions* o, std::string*) {
       o->exit_with_parent = true;
       return true;
     }},
    {"--clock-file", "PATH",
     "publish a manual clock in PATH for programs run\n"
     "with the time library (see ptz-sim run)",
     true,
     [](const std::string&, const std::string& value, SimOptions* o,
        std::string* error) {
       // An empty clock_file means that no file was asked for, so an empty path would be dropped
       // without a word if it were let through.
       if (value.empty()) {
         *error = "--clock-file needs a path";
         return false;
       }
       o->clock_file = value;
       return true;
     }},
    {"--clock-socket", "NAME",
     "publish a manual clock in memory for the programs of a\n"
     "run, handed to this user's processes that connect to\n"
     "abstract Unix socket NAME (ptz-sim run gives one)",
     true,
     [](const std::string&, const std::string& value, SimOptions* o,
        std::string* error) {
       // Empty stands for not given here as well, both for the checks between flags and for the
       // simulator's start.
       if (value.empty()) {
         *error = "--clock-socket needs a name";
         return false;
       }
       o->clock_socket = value;
       return true;
     }},
    {"--http-fd", "N",
     "also serve the control plane on inherited listening\n"
     "socket N; repeatable",
     true,
     [](const std::string& flag, const std::string& value, SimOptions* o,
        std::string* error) {
       int fd = 0;
       // Read into a local first, so that only a valid descriptor joins the list; each use of the
       // flag adds one.
       if (!InheritedFd(flag, value, &fd, error)) return false;
       o->http_fds.push_back(fd);
       return true;
     }},
    {"-h, --help", nullptr, "this text", true,
     [](const std::string&, const std::string&, SimOptions* o, std::string*) {
       // Only noted here: reading goes on, so a bad argument after --help still makes
       // ParseSimOptions return false.
       o->help = true;
       return true;
     }},
    {"--version", nullptr, "the version, and the libraries it is built with",
     true,
     [](const std::string&, const std::string&, SimOptions* o, std::string*) {
       o->version = true;
       return true;
     }},
};

}  // namespace

const SimFlag* FindSimFlag(const std::string& flag) {
  return FindFlagRow(kSimFlags, flag);
}

std::string SimFlagsHelp(std::size_t column) {
  return FlagRowsHelp(kSimFlags, column);
}

bool ParseSimOptions(const std::vector<std::string>& args, SimOptions* options,
                     std::string* error) {
  FlagReader flags(args);
  while (flags.Next()) {
    const std::string flag = flags.flag();
    const SimFlag* known = FindSimFlag(flag);
    if (known == nullptr) {
      *error = "unknown argument: " + flags.arg() + " (see ptz-sim --help)";
      return false;
    }
    std::string value;
    // Both value checks come before the setter runs, so a setter without a value always gets an
    // empty string, and one with a value can rely on TakeValue having succeeded.
    if (known->value == nullptr && flags.has_value()) {
      *error = flag + " takes no value, got: " + flags.arg();
      return false;
    }
    if (known->value != nullptr && !flags.TakeValue(&value, error)) {
      return false;
    }
    // The name goes along as it was given, because setters shared by several flags, such as
    // SetPort, put it in their messages.
    if (!known->set(flag, value, options, error)) return false;
  }
  if (options->clock == ClockMode::kManual && !options->http) {
    *error =
        "--clock manual is moved on through the control plane, which "
        "--no-http turns off; keep one of them";
    return false;
  }
  // The simulator's start looks at the socket first and would leave the file unpublished.
  if (!options->clock_file.empty() && !options->clock_socket.empty()) {
    *error = "--clock-file and --clock-socket: one clock, one of them";
    return false;
  }
  // The clock is real by default, so --clock manual has to be given explicitly, before or after
  // this flag.
  if (!options->clock_socket.empty() && options->clock != ClockMode::kManual) {
    *error = "--clock-socket publishes a manual clock: add --clock manual";
    return false;
  }
  if (!options->clock_file.empty() && options->clock != ClockMode::kManual) {
    *error = "--clock-file publishes a manual clock: add --clock manual";
    return false;
  }
  // Inherited sockets are adopted only where the HTTP server exists, so without it they would be
  // ignored.
  if (!options->http_fds.empty() && !options->http) {
    *error = "--http-fd serves the control plane, which --no-http turns off";
    return false;
  }
  // Zero or more means the flag was given. The journal is fed by the call history, which the
  // simulator does not create without the control plane.
  if (options->journal_fd >= 0 && !options->http) {
    *error =
        "--journal-fd writes the calls the history keeps, which "
        "--no-http leaves out";
    return false;
  }
  // Only json is refused: text is also the default, so an explicit --log-format text next to
  // --quiet cannot be told from none and passes.
  if (options->quiet && options->log_format == LogFormat::kJson) {
    *error =
        "--quiet writes no log, so --log-format json would write nothing; "
        "keep one of them";
    return false;
  }
  return true;
}

}  // namespace ptz_sim
