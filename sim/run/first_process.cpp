/*
 * Forks a process that polls two descriptors: the read end of a pipe from the runner, which ends
 * it, and a signalfd for SIGCHLD, which makes it reap. The caller keeps the pipe's write end, and
 * the child closes its own inherited copy of it along with the rest, so that it cannot hold its
 * own lifeline open.
 */
#include "sim/run/first_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace ptz_sim {
namespace {

bool CloseRange(unsigned first, unsigned last) {
  return first > last || syscall(SYS_close_range, first, last, 0) == 0;
}

}  // namespace

int FirstProcess(int lifeline) {
  if (lifeline < 0 || !CloseRange(0, static_cast<unsigned>(lifeline) - 1) ||
      !CloseRange(static_cast<unsigned>(lifeline) + 1, UINT_MAX)) {
    return kRunCannotRun;
  }
  sigset_t child_ended;
  sigemptyset(&child_ended);
  sigaddset(&child_ended, SIGCHLD);
  // A signalfd delivers only signals that are blocked, so SIGCHLD is blocked before the descriptor
  // is made.
  if (sigprocmask(SIG_BLOCK, &child_ended, nullptr) != 0) return kRunCannotRun;
  const int children = signalfd(-1, &child_ended, SFD_CLOEXEC);
  if (children < 0) return kRunCannotRun;
  pollfd fds[2] = {{lifeline, POLLIN, 0}, {children, POLLIN, 0}};
  for (;;) {
    // The runner done, or gone (even before the death signal was set).
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return kRunCannotRun;
    if (fds[0].revents != 0) return 0;
    signalfd_siginfo info;
    if (read(children, &info, sizeof info) < 0) continue;
    // Pending SIGCHLDs merge into one, so a single read may stand for several ended children: it
    // reaps until none is left.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
}

bool StartFirstProcess(pid_t runner, Child* first, int* lifeline,
                       std::string* error) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  ChildSetup setup;
  setup.runner = runner;
  const int read_end = ends[0];
  setup.work = [read_end] { return FirstProcess(read_end); };
  const bool started = first->Start(setup, error);
  close(ends[0]);
  if (!started) {
    close(ends[1]);
    return false;
  }
  *lifeline = ends[1];
  return true;
}

}  // namespace ptz_sim
