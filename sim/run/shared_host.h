// A run on the machine's own network and process tree (--shared-host):
// one such run of a user's at a time, on a lock that is theirs alone, and
// the command's orphans, which come to the runner, ended with the run.
#ifndef SIM_RUN_SHARED_HOST_H_
#define SIM_RUN_SHARED_HOST_H_

#include <functional>
#include <string>

#include "sim/run/supervisor.h"

namespace ptz_sim {

class SharedHostLock {
 public:
  SharedHostLock() = default;
  ~SharedHostLock();  // lets the next run go

  SharedHostLock(const SharedHostLock&) = delete;
  SharedHostLock& operator=(const SharedHostLock&) = delete;

  // The user's own: in their runtime folder, or in /tmp under their uid.
  static std::string Path();

  enum class Taken { kTaken, kStopped, kFailed };
  // Takes it, waiting for the run before to end while hearing a stop.
  // Nothing another user put there is taken for it: a link is not
  // followed, a FIFO not waited on, a file of theirs or anything but a
  // plain file refused. `say` says why it waits, or why it failed.
  Taken Take(Supervisor* supervisor,
             const std::function<void(const std::string&)>& say);

 private:
  int fd_ = -1;
};

// Makes this process the reaper of its descendants' orphans; false, with
// why.
bool AdoptOrphans(std::string* error);

// Kills and reaps every process that is now a child of this one.
void EndOrphans(Supervisor* supervisor);

}  // namespace ptz_sim

#endif  // SIM_RUN_SHARED_HOST_H_
