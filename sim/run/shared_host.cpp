/*
 * Keeps one --shared-host run a user at a time with flock on a file, and clears away the processes
 * a command leaves behind. Take() opens and checks the file, then tries the lock between short
 * waits on the supervisor. AdoptOrphans() has to come before the command leaves orphans, since the
 * kernel picks their new parent as the old one dies. EndOrphans() then finds them among this
 * process's children, passing over those the supervisor tracks.
 */
#include "sim/run/shared_host.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>

namespace ptz_sim {
namespace {

using std::chrono::milliseconds;

// Every process that is now a child of this one, from the kernel's list.
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  // The pid, used as a task id, names the main thread, whose children are listed; a list that
  // cannot be opened reads as empty.
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) +
                     "/children");
  pid_t pid = 0;
  while (list >> pid) pids.push_back(pid);
  return pids;
}

}  // namespace

SharedHostLock::~SharedHostLock() {
  if (fd_ >= 0) close(fd_);
}

std::string SharedHostLock::Path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return runtime != nullptr && *runtime == '/'
             ? std::string(runtime) + "/ptz-sim-run.lock"
             : "/tmp/ptz-sim-run-" + std::to_string(geteuid()) + ".lock";
}

SharedHostLock::Taken SharedHostLock::Take(
    Supervisor* supervisor,
    const std::function<void(const std::string&)>& say) {
  const std::string lock = Path();
  // Kept in fd_ before the checks, so that the destructor closes it on the failed ways out too.
  fd_ = open(lock.c_str(),
             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    say("--shared-host: cannot open the lock " + lock + ": " +
        std::strerror(errno));
    return Taken::kFailed;
  }
  struct stat about {};
  if (fstat(fd_, &about) != 0 || !S_ISREG(about.st_mode) ||
      about.st_uid != geteuid()) {
    say("--shared-host: " + lock +
        " is not a lock of yours (another user's, or not a plain file): "
        "remove it");
    return Taken::kFailed;
  }
  bool said = false;
  while (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) {
      say("--shared-host: cannot lock " + lock + ": " + std::strerror(errno));
      return Taken::kFailed;
    }
    if (!said) {
      say("waiting for another --shared-host run of yours to end (" + lock +
          ")");
      said = true;
    }
    // An early 0, as when a child ends, only means the lock is tried sooner.
    if (supervisor->Wait(milliseconds(100)) != 0) return Taken::kStopped;
  }
  return Taken::kTaken;
}

bool AdoptOrphans(std::string* error) {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) return true;
  *error = std::string("--shared-host: cannot reap the command's orphans: ") +
           std::strerror(errno);
  return false;
}

void EndOrphans(Supervisor* supervisor) {
  // A killed process's own children may come to this one in turn, so each round looks again; 100
  // rounds of about 10 ms bound that to about a second.
  for (int round = 0; round < 100; ++round) {
    // The run's own children are the supervisor's already, reaped with
    // their statuses kept.
    std::vector<pid_t> left;
    for (pid_t pid : Children()) {
      if (!supervisor->Tracks(pid)) left.push_back(pid);
    }
    if (left.empty()) return;
    for (pid_t pid : left) {
      kill(pid, SIGKILL);
      supervisor->Track(pid);
    }
    supervisor->Wait(milliseconds(10));
    for (pid_t pid : left) {
      // Forgotten once reaped, as the kernel may give the number to another process.
      if (supervisor->Ended(pid)) supervisor->Untrack(pid);
    }
  }
}

}  // namespace ptz_sim
