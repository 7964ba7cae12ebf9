// `ptz-sim run`'s command line: its own flags, the simulator's flags it
// passes on, and the command to run.
#ifndef SIM_RUN_RUN_OPTIONS_H_
#define SIM_RUN_RUN_OPTIONS_H_

#include <string>
#include <vector>

namespace ptz_sim {

struct RunOptions {
  bool help = false;
  // On the machine's own loopback, one run at a time, instead of a network
  // of the run's own.
  bool shared_host = false;
  // Also serve the run's control plane on the machine's own loopback at this
  // port (0 picks one); -1: not.
  int watch_port = -1;
  std::string expect_file;   // verify the calls against it at the end
  std::string journal_file;  // every call, one JSON object per line
  std::string junit_file;    // JUnit XML for CI systems' reports
  std::string log_file;      // the simulator's log; none when empty
  std::string name;          // the run's in its reports; none: COMMAND
  bool manual_clock = true;
  // The simulator's flags, as given (checked by its own parser).
  std::vector<std::string> sim_args;
  // The unit simulated, as --unit's profile names it ("default" without).
  std::string unit_name = "default";
  std::string unit_file;
  std::vector<std::string> command;
};

// What `ptz-sim run --help` prints.
std::string RunHelp();

// The descriptors the simulator inherits: where it says it is ready,
// writes the journal (-1: none), and listens for the watch.
struct SimulatorFds {
  int ready = -1;
  int journal = -1;
  std::vector<int> watch;
};

// The simulator's command line, after `self`: the clock (manual, handed
// out on `clock_socket`, or real), the flags passed on (the log's format
// only where there is a log), quiet without a log, and its descriptors.
std::vector<std::string> SimulatorArgs(const RunOptions& options,
                                       const std::string& clock_socket,
                                       bool logged, const SimulatorFds& fds);

// Reads the arguments after "run". False, with a one-line reason in *error,
// on a bad one or no command.
bool ParseRunOptions(const std::vector<std::string>& args, RunOptions* options,
                     std::string* error);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUN_OPTIONS_H_
