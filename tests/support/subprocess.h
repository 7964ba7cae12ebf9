// Runs a program as a child process with its output captured, and never
// waits without a bound: a child that outlives its timeout is killed.
#ifndef TESTS_SUPPORT_SUBPROCESS_H_
#define TESTS_SUPPORT_SUBPROCESS_H_

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ptz_test {

#if defined(__SANITIZE_ADDRESS__)
// ASan holds freed memory in quarantine, so memory figures say nothing in a
// sanitized build; the plain build measures them.
inline constexpr bool kMemoryIsMeasurable = false;
// And everything takes longer: a bound on time that separates served from
// locked out with room to spare in a plain build is doubled.
inline constexpr int kSlowdown = 2;
#else
inline constexpr bool kMemoryIsMeasurable = true;
inline constexpr int kSlowdown = 1;
#endif

// Where a child's stdout goes. Its stdin is /dev/null and its stderr is
// captured, except where the mode says otherwise.
enum class Stdout {
  kCaptured,    // a pipe of its own, read into out()
  kPaused,      // as kCaptured, but unread until ResumeStdout(): a stalled log
  kWithStderr,  // the stderr pipe, as 2>&1 would: err() shows the order
  kReaderGone,  // a pipe whose read end is already closed, as after `| head`
  kDevFull,     // /dev/full: every write fails with ENOSPC
  kClosed,      // no descriptor 1 at all, as >&- leaves it
  kAllClosed,   // descriptors 0, 1 and 2 all closed
};

class Subprocess {
 public:
  Subprocess() = default;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess();  // Kills a child that still runs.

  // Runs `program` (looked up in PATH) with `argv`, argv[0] included. `env`
  // sets NAME=VALUE entries in a copy of this process's environment (each
  // replacing one of its name), from which POSIXLY_CORRECT is removed.
  bool Start(const std::string& program, const std::vector<std::string>& argv,
             const std::vector<std::string>& env = {},
             Stdout stdout_to = Stdout::kCaptured);

  // True once `needle` has appeared on the child's stderr (or stdout).
  bool WaitForOutput(const std::string& needle,
                     std::chrono::milliseconds timeout, bool on_stderr = true);

  void Signal(int signal_number);

  // Starts reading a kPaused stdout.
  void ResumeStdout();

  // Waits for the child to end; kills it when the timeout passes first.
  // Returns false when it had to be killed. What it wrote is read to its
  // end, for at most kDrain more: a process it left behind may hold its
  // output open (err() then says so).
  bool Wait(std::chrono::milliseconds timeout);
  static constexpr std::chrono::seconds kDrain{5};

  std::string out() const;
  std::string err() const;
  int exit_code() const { return exit_code_; }      // -1 unless it exited
  int term_signal() const { return term_signal_; }  // 0 unless signalled
  bool timed_out() const { return timed_out_; }
  pid_t pid() const { return pid_; }

 private:
  void ReadOutput(int out_fd, int err_fd);

  pid_t pid_ = -1;
  int exit_code_ = -1;
  int term_signal_ = 0;
  bool timed_out_ = false;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable output_changed_;
  std::string out_;
  std::string err_;
  std::atomic<bool> stdout_paused_{false};
  // Set by Wait() once the child has ended: the reader stops by then,
  // woken through wake_ to see it.
  std::atomic<std::chrono::steady_clock::rep> drain_until_{
      std::chrono::steady_clock::time_point::max().time_since_epoch().count()};
  int wake_[2] = {-1, -1};
};

struct Command {
  std::string program;
  std::vector<std::string> argv;
};

// The ptzctl under test: $PTZCTL, run through $PTZCTL_LAUNCHER when set (an
// emulator for a cross build), always with argv[0] "ptzctl".
Command PtzctlCommand(const std::vector<std::string>& args);

struct RunResult {
  int exit_code = -1;
  int term_signal = 0;
  bool timed_out = false;
  std::string out;
  std::string err;
};

// $NAME, or `fallback` when it is not set.
std::string EnvOr(const char* name, const char* fallback);

// The ptz-sim under test: $PTZ_SIM.
std::string SimPath();

// A number from /proc/PID/status, such as "VmRSS" (KiB) or "Threads"; -1 if
// the process or the field is not there.
long ProcStatus(pid_t pid, const std::string& field);

// The port in ptz-sim's "listening on localhost:PORT" line; 0 if none.
int ListeningPort(const std::string& banner);
// The control plane's port in the same line ("... control plane on
// http://localhost:PORT/"); 0 if none.
int ControlPort(const std::string& banner);

// Starts ptz-sim with `args` (those after its name) and waits, bounded, for
// the line that says it listens. Returns its port, or 0 when it did not
// listen (its err() says why).
int StartSim(Subprocess& sim, const std::vector<std::string>& args,
             Stdout stdout_to = Stdout::kCaptured);

// Stops ptz-sim as a service manager would, with SIGTERM (or `signal_number`),
// and waits, bounded; true when it exited with status 0.
bool StopSim(Subprocess& sim, int signal_number = SIGTERM);

RunResult RunPtzctl(
    const std::vector<std::string>& args,
    const std::vector<std::string>& env = {},
    std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace ptz_test

#endif  // TESTS_SUPPORT_SUBPROCESS_H_
