// The run's stop signals and its children's ends, heard through one
// descriptor, so that every wait of the run hears a stop (a CI job's
// timeout, ^C) at once; and the children it was told of, reaped into their
// statuses as they end.
#ifndef SIM_RUN_SUPERVISOR_H_
#define SIM_RUN_SUPERVISOR_H_

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ptz_sim {

class Supervisor {
 public:
  // `reap_look` (negative: never): how often it looks for a child's end
  // besides hearing SIGCHLD. In a process with other threads (a test's),
  // one that does not block SIGCHLD may take it; the runner has none.
  explicit Supervisor(
      std::chrono::milliseconds reap_look = std::chrono::milliseconds(-1))
      : reap_look_(reap_look) {}
  // Closes the descriptor and gives the thread its signal mask back.
  ~Supervisor();

  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Blocks SIGINT, SIGTERM, SIGHUP and SIGCHLD in the calling thread and
  // opens their descriptor. False, with why.
  bool Start(std::string* error);

  // The mask the thread had before: what a child starts with.
  const sigset_t& original_mask() const { return original_mask_; }

  // A descriptor whose input a wait serves as it comes: `ready` reads it,
  // and returns false once it is done with it, when it is dropped. A
  // descriptor is unwatched before it is closed, wherever that is (in
  // `ready` too): a later one may get its number.
  void Watch(int fd, std::function<bool()> ready);
  void Unwatch(int fd);

  // Reaps `pid` when it ends; Ended() then has its status.
  void Track(pid_t pid);
  void Untrack(pid_t pid);
  bool Ended(pid_t pid, int* status = nullptr) const;
  // Tracked, ended or not (and not untracked since).
  bool Tracks(pid_t pid) const;

  // Waits up to `timeout` (negative: without bound) for a stop signal, a
  // child's end or input on a watched descriptor, which it serves. Returns
  // the stop signal's number (also kept in stop_signal()), or 0.
  int Wait(std::chrono::milliseconds timeout);

  enum class Waited { kEnded, kTimedOut, kStopped };
  // Waits for one tracked child to end, up to `timeout`.
  Waited WaitFor(pid_t pid, std::chrono::milliseconds timeout);

  // Reads `fd` into *text until it ends (or, with `upto_line`, a line has
  // come) or `timeout` has passed (negative: without bound), hearing a stop
  // meanwhile (kStopped); *text is what came.
  Waited Read(int fd, std::chrono::milliseconds timeout, bool upto_line,
              std::string* text);
  Waited ReadLine(int fd, std::chrono::milliseconds timeout,
                  std::string* text) {
    return Read(fd, timeout, true, text);
  }

  // Reaps every tracked child that has ended, without waiting.
  void Reap();

  // The first stop signal heard, or 0.
  int stop_signal() const { return stop_signal_; }

 private:
  const std::chrono::milliseconds reap_look_;
  sigset_t original_mask_{};
  bool started_ = false;
  int signal_fd_ = -1;
  int stop_signal_ = 0;
  std::vector<std::pair<int, std::function<bool()>>> watched_;
  std::vector<pid_t> running_;
  std::map<pid_t, int> ended_;  // pid → wait status
};

}  // namespace ptz_sim

#endif  // SIM_RUN_SUPERVISOR_H_
