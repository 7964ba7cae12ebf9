// One child process of a run, owned: what it runs, the descriptors it gets,
// its process group and the signal that ends it with the runner. A child
// still running when its owner goes is killed and reaped then.
#ifndef SIM_RUN_CHILD_H_
#define SIM_RUN_CHILD_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/run/supervisor.h"

namespace ptz_sim {

// Exit statuses of a child that could not run, as env(1) and timeout(1)
// have them.
inline constexpr int kRunCannotRun = 125;
inline constexpr int kRunNotExecutable = 126;
inline constexpr int kRunNotFound = 127;

struct ChildSetup {
  // What it runs: `argv` (its first word looked up on the PATH of `env`),
  // or, where set, `work` in the forked process, whose return is its exit
  // status.
  std::vector<std::string> argv;
  std::function<int()> work;
  // Its environment; empty, this process's.
  std::vector<std::string> env;
  // Its standard descriptors: kInherit, kNull (/dev/null), or one of ours.
  static constexpr int kInherit = -1;
  static constexpr int kNull = -2;
  int stdio[3] = {kInherit, kInherit, kInherit};
  // Descriptors of ours it keeps across exec, at their numbers.
  std::vector<int> keep;
  // In a process group of its own: a terminal's ^C is not its.
  bool own_group = false;
  // Killed when the runner dies: the runner's pid as the child sees it
  // (0 from inside the run's PID namespace), or -1 for no such tie.
  pid_t runner = -1;
  // Why an exec failed, on its stderr, starts with this; the status is
  // 127 (not found) or 126 for a command, else 125.
  std::string exec_says;
  bool exits_as_command = false;
};

class Child {
 public:
  explicit Child(Supervisor* supervisor) : supervisor_(supervisor) {}
  // One still running is killed and reaped; the supervisor forgets it.
  ~Child();

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Forks and starts it; false, with why, when it cannot be forked.
  bool Start(const ChildSetup& setup, std::string* error);

  pid_t pid() const { return pid_; }
  // Started and not yet reaped.
  bool running() const;
  // Its wait status once reaped; false until then.
  bool Ended(int* status) const;
  void Kill(int sig) const;
  // Until it ends (kEnded), the time is up, or a stop comes.
  Supervisor::Waited WaitFor(std::chrono::milliseconds timeout);
  // Kills it if it runs, and reaps it (its status kept).
  void End();

 private:
  Supervisor* const supervisor_;
  pid_t pid_ = -1;
};

}  // namespace ptz_sim

#endif  // SIM_RUN_CHILD_H_
