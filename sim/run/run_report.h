// What a run reports when it ends: the summary line, and JUnit XML for CI
// systems' test reports. Plain functions of the outcome, so that tests
// reach them without running anything.
#ifndef SIM_RUN_RUN_REPORT_H_
#define SIM_RUN_RUN_REPORT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ptz_sim {

struct RunOutcome {
  std::vector<std::string> command;
  std::string name;  // --name's; empty: the command's text names the run
  // The unit's profile: its name, and its file (empty: built in).
  std::string unit_name = "default";
  std::string unit_file;
  // How COMMAND ended: its exit status, or the signal that ended it.
  int exit_code = 0;
  int signal = 0;
  // The stop signal that stopped the run itself (a CI job's timeout), and
  // why a run could not be made at all (its exit 125).
  int stopped_by = 0;
  std::string error;
  std::uint64_t calls = 0;
  std::uint64_t failed = 0;  // of the calls, answered with a failure
  bool verified = false;     // --expect was given
  bool verify_passed = false;
  std::string mismatch;     // the verify's failure, as ptz-sim words it
  std::string stderr_tail;  // the last lines the command wrote to stderr
  std::int64_t simulated_ms = 0;
  double wall_seconds = 0;
  double command_seconds = 0;
  double verify_seconds = 0;
};

// The last `count` lines of `text` (a last line without its newline counts).
std::string LastLines(const std::string& text, std::size_t count);

// The run as its reports name it: --name's, or the command's text.
std::string RunName(const RunOutcome& outcome);

// The command as a shell would show it: words with spaces or quotes quoted.
std::string CommandText(const std::vector<std::string>& command);

// The run's exit status: 128+N when a stop signal N stopped it, 125 when
// it could not be made, else COMMAND's (128+N for a signal N), or 1 when
// it exited 0 and the verify failed.
int RunExitStatus(const RunOutcome& outcome);

// "ptz-sim run: bash tour.sh: exit 0; 28 calls; verify passed; 300.000 s
// simulated in 0.412 s"; "0 calls (none reached the simulator)" and "3
// calls, every one failed" where so.
std::string SummaryLine(const RunOutcome& outcome);

// A JUnit XML document: one test case for COMMAND's status, and one for the
// verify where there was one, its mismatch the failure's text; a failure's
// text ends with the last lines of COMMAND's stderr. The suite's properties
// name the unit's profile ("unit", and "unit_file" where one was read). A
// run that could not be made is one test case in error, saying why, and no
// properties: the unit may be what could not be read.
std::string JunitXml(const RunOutcome& outcome);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUN_REPORT_H_
