#include "sim/run/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace ptz_sim {
namespace {

bool KeepAcrossExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) == 0;
}

// In the forked process: becomes what `setup` says, or ends with 125.
// Only what a forked child of a one-threaded process may do.
void Become(const ChildSetup& setup, const sigset_t& mask) {
  // Killed when the runner dies, and at once if it has died already,
  // which the kernel would not say.
  if (setup.runner >= 0 &&
      (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != setup.runner)) {
    _exit(kRunCannotRun);
  }
  if (pthread_sigmask(SIG_SETMASK, &mask, nullptr) != 0) _exit(kRunCannotRun);
  if (setup.own_group && setpgid(0, 0) != 0) _exit(kRunCannotRun);
  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int target = 0; target < 3; ++target) {
    const int source =
        setup.stdio[target] == ChildSetup::kNull ? null : setup.stdio[target];
    if (source == ChildSetup::kInherit) continue;
    if (source < 0 || dup2(source, target) < 0) _exit(kRunCannotRun);
  }
  for (int fd : setup.keep) {
    if (!KeepAcrossExec(fd)) _exit(kRunCannotRun);
  }
}

}  // namespace

Child::~Child() {
  End();
  if (pid_ > 0) supervisor_->Untrack(pid_);
}

bool Child::Start(const ChildSetup& setup, std::string* error) {
  // Everything the exec needs is made before the fork.
  std::vector<std::string> argv = setup.argv;
  std::vector<char*> args;
  for (std::string& arg : argv) args.push_back(arg.data());
  args.push_back(nullptr);
  std::vector<std::string> env = setup.env;
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  if (setup.work == nullptr && argv.empty()) {
    *error = "nothing to run";
    return false;
  }

  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (pid == 0) {
    Become(setup, supervisor_->original_mask());
    if (setup.work != nullptr) _exit(setup.work());
    if (!env.empty()) environ = envp.data();  // execvp looks on its PATH
    execvp(args[0], args.data());
    const int why = errno;
    std::fprintf(stderr, "%s%s: %s\n", setup.exec_says.c_str(), args[0],
                 std::strerror(why));
    std::fflush(stderr);
    _exit(!setup.exits_as_command ? kRunCannotRun
          : why == ENOENT         ? kRunNotFound
                                  : kRunNotExecutable);
  }
  pid_ = pid;
  supervisor_->Track(pid);
  return true;
}

bool Child::running() const { return pid_ > 0 && !supervisor_->Ended(pid_); }

bool Child::Ended(int* status) const {
  return pid_ > 0 && supervisor_->Ended(pid_, status);
}

void Child::Kill(int sig) const {
  if (running()) kill(pid_, sig);
}

Supervisor::Waited Child::WaitFor(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return Supervisor::Waited::kEnded;
  return supervisor_->WaitFor(pid_, timeout);
}

void Child::End() {
  if (!running()) return;
  kill(pid_, SIGKILL);
  // Killed, it ends at once; a stop signal meanwhile changes nothing.
  while (supervisor_->WaitFor(pid_, std::chrono::milliseconds(-1)) !=
         Supervisor::Waited::kEnded) {
  }
}

}  // namespace ptz_sim
