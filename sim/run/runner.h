// `ptz-sim run`: a command run against a simulator of its own. The Runner
// owns the run from the flags to the exit status: the namespaces (or the
// machine's lock), the simulator (started, and ready, before the command),
// the command with virtual time in its environment, the results (verify,
// journal, JUnit) and the end of everything it started, however it ends.
#ifndef SIM_RUN_RUNNER_H_
#define SIM_RUN_RUNNER_H_

#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/run/child.h"
#include "sim/run/control_asker.h"
#include "sim/run/passed_on.h"
#include "sim/run/run_environment.h"
#include "sim/run/run_options.h"
#include "sim/run/run_report.h"
#include "sim/run/shared_host.h"
#include "sim/run/supervisor.h"

namespace ptz_sim {

// What a failed case's JUnit text keeps of the command's stderr: its last
// lines, from as much of its end as is kept.
inline constexpr std::size_t kCommandTailBytes = 8192;

class Runner {
 public:
  // `self` is this program, which the simulator is too.
  Runner(RunOptions options, std::string self);
  ~Runner();

  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // The whole run; returns the exit status.
  int Run();

 private:
  // The steps of a run, in order. Each says why it failed, on stderr and
  // in the JUnit, and returns false; a stop signal during one ends it too.
  bool Prepare();
  bool Isolate();
  bool StartSimulator();
  bool StartCommand();
  // Until the command ends (true) or a stop signal comes (false).
  bool WaitForCommand();
  void Report();
  // Ends the simulator (its log flushed where there is one) and every
  // process the run started.
  void StopAll();

  // This process's pid as its children see it: none (0) from inside the
  // run's PID namespace.
  pid_t RunnerAsChildrenSeeIt() const {
    return options_.shared_host ? getpid() : 0;
  }
  // One line on stderr, kept as why the run could not be made; false.
  bool Say(const std::string& line);
  // The end of a run not made (or stopped as it was made): its JUnit says
  // why; 125, or 128+N for a stop signal N.
  int NotRun();
  void WriteJunit();
  // The command's status, once it is reaped, into the outcome.
  void NoteCommand();
  const RunOptions options_;
  const std::string self_;
  const std::chrono::steady_clock::time_point started_;
  Supervisor supervisor_;  // first made, last gone: every child is its
  TimeTools tools_;        // the folder with virtual-time/ and the library
  SharedHostLock lock_;
  std::string expect_body_;
  std::vector<int> watch_fds_;  // listening, on the machine's own loopback
  std::string watch_token_;     // what every request on them must carry
  int log_fd_ = -1;
  int junit_fd_ = -1;  // the reports, open from the start
  int journal_fd_ = -1;
  // The simulator's stderr once it is ready; the command's, where a JUnit
  // is made, its end kept for a failed case's text.
  PassedOn sim_says_{&supervisor_, 0};
  PassedOn command_says_{&supervisor_, kCommandTailBytes};
  std::string clock_socket_;   // the abstract name the clock is handed out on
  Child first_{&supervisor_};  // the first process of the PID namespace
  int lifeline_ = -1;          // its end closes the namespace
  Child sim_{&supervisor_};
  Child command_{&supervisor_};
  bool command_noted_ = false;
  int http_port_ = 0;
  ControlAsker asker_{&supervisor_, RunnerAsChildrenSeeIt()};
  std::chrono::steady_clock::time_point command_started_;
  RunOutcome outcome_;
  std::string said_;  // the last line said
};

// `ptz-sim run ARGS...`: reads the flags and runs; the exit status.
int RunMain(const std::vector<std::string>& args, const std::string& self);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUNNER_H_
