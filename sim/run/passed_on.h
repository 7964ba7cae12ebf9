// What a child of the run writes to a pipe of ours (the simulator's
// stderr, the command's), passed on to our stderr as it comes, its end
// kept where a report wants it.
#ifndef SIM_RUN_PASSED_ON_H_
#define SIM_RUN_PASSED_ON_H_

#include <cstddef>
#include <string>

#include "sim/run/supervisor.h"

namespace ptz_sim {

class PassedOn {
 public:
  // Keeps the last `keep` bytes of what it passes on.
  PassedOn(Supervisor* supervisor, std::size_t keep)
      : supervisor_(supervisor), keep_(keep) {}
  ~PassedOn() { Close(); }

  PassedOn(const PassedOn&) = delete;
  PassedOn& operator=(const PassedOn&) = delete;

  // Takes the pipe's read end, and passes on what comes as the run waits.
  void Start(int fd);
  // Drops what is there now, unread by the user (what it said as it
  // started).
  void Drop();
  // Passes on what is there now, up to `reads` reads.
  void Drain(int reads);
  // Closes it: nothing more is passed on.
  void Close();

  bool open() const { return fd_ >= 0; }
  const std::string& tail() const { return tail_; }

 private:
  // One read passed on; false once there is nothing now, or no more.
  bool PassOnce();

  Supervisor* const supervisor_;
  const std::size_t keep_;
  int fd_ = -1;
  std::string tail_;
};

}  // namespace ptz_sim

#endif  // SIM_RUN_PASSED_ON_H_
