// `ptz-sim run`: a command run against a simulator of its own. The Runner
// owns the run from the flags to the exit status: the namespaces (or the
// machine's lock), the simulator (started, and ready, before the command),
// the command with virtual time in its environment, the results (verify,
// journal, JUnit) and the end of everything it started, however it ends.
#ifndef SIM_RUN_RUNNER_H_
#define SIM_RUN_RUNNER_H_

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "sim/run/run_options.h"
#include "sim/run/run_report.h"

namespace ptz_sim {

// Exit statuses of the run itself, as env(1) and timeout(1) have them.
inline constexpr int kRunCannotRun = 125;
inline constexpr int kRunNotExecutable = 126;
inline constexpr int kRunNotFound = 127;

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
  // Says why on stderr; the status of a run that could not be made.
  int Fail(const std::string& why);
  // Reaps whatever has ended among the run's children, noting the
  // simulator's and the command's statuses; with `wait`, until the
  // namespace's first process, the simulator and the command have all
  // ended.
  void Reap(bool wait = false);
  // Waits for a signal on signal_fd_ up to `timeout`; its number, or 0.
  int NextSignal(std::chrono::milliseconds timeout);
  // This process's pid as its children see it: none (0) from inside the
  // run's PID namespace.
  pid_t RunnerAsChildrenSeeIt() const {
    return options_.shared_host ? getpid() : 0;
  }
  // One line on stderr, kept as why the run could not be made.
  void Say(const std::string& line);
  // The end of a run not made (or stopped as it was made): its JUnit says
  // why; 125, or 128+N for a stop signal N.
  int NotRun();
  void WriteJunit();
  // Copies what the simulator has said to stderr.
  void PassOnWhatTheSimulatorSays();
  // Copies what the command has written to its stderr to ours, keeping
  // its last lines for the JUnit; false once nothing more can come.
  bool PassOnWhatTheCommandSays();
  // The control plane's answer to a request; false when none came.
  bool Ask(const std::string& method, const std::string& path,
           const std::string& body, int* status, std::string* answer);

  const RunOptions options_;
  const std::string self_;
  const std::chrono::steady_clock::time_point started_;
  std::string tools_;  // the folder with virtual-time/ and the time library
  std::string expect_body_;
  std::vector<int> watch_fds_;  // listening, on the machine's own loopback
  std::string watch_token_;     // what every request on them must carry
  int log_fd_ = -1;
  int junit_fd_ = -1;  // the reports, open from the start
  int journal_fd_ = -1;
  sigset_t original_mask_{};
  int signal_fd_ = -1;
  int sim_says_ = -1;  // the simulator's stderr, once it is ready
  int command_says_ = -1;  // the command's stderr, where a JUnit is made
  std::string command_tail_;  // the end of what it wrote there
  int lock_fd_ = -1;
  std::string clock_folder_;
  std::string tools_link_;    // tools_ through the run's folder, where made
  std::string clock_socket_;  // the abstract name the clock is handed out on
  pid_t init_ = -1;           // the first process of the run's PID namespace
  int lifeline_ = -1;         // its end closes the namespace
  pid_t sim_ = -1;
  int sim_status_ = -1;
  pid_t command_ = -1;
  int http_port_ = 0;
  int stop_signal_ = 0;  // the signal that stopped the run, if one did
  bool stopped_fetching_ = false;  // a stop came while results were asked
  std::chrono::steady_clock::time_point command_started_;
  RunOutcome outcome_;
  std::string said_;      // the last line said
  int ask_seconds_ = 30;  // how long a request to the control plane may take
};

// `ptz-sim run ARGS...`: reads the flags and runs; the exit status.
int RunMain(const std::vector<std::string>& args, const std::string& self);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUNNER_H_
