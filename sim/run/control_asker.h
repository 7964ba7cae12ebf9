// The run's requests to its simulator's control plane. Each is made by a
// child of its own (the runner, in its PID namespace, can start no thread),
// so that a stop signal that comes while a stalled simulator keeps it
// waiting is heard at once: the child is then killed.
#ifndef SIM_RUN_CONTROL_ASKER_H_
#define SIM_RUN_CONTROL_ASKER_H_

#include <sys/types.h>

#include <chrono>
#include <string>

#include "sim/base/control_client.h"
#include "sim/run/supervisor.h"

namespace ptz_sim {

class ControlAsker {
 public:
  // `runner` is the runner's pid as its children see it.
  ControlAsker(Supervisor* supervisor, pid_t runner)
      : supervisor_(supervisor), runner_(runner) {}

  void set_port(int port) { address_.port = port; }
  // How long each request may take from now on.
  void set_read_seconds(int seconds) { read_seconds_ = seconds; }

  // The stop signal that stopped a request, or 0.
  int stop_signal() const { return supervisor_->stop_signal(); }
  // A pause between requests; a stop in it stops every later one.
  void Pause(std::chrono::milliseconds pause) {
    if (supervisor_->Wait(pause) != 0) stopped_ = true;
  }

  enum class Asked { kAnswered, kNoAnswer, kStopped };
  // Once a request has been stopped, every later one is too, at once.
  Asked Ask(const std::string& method, const std::string& path,
            const std::string& body, ControlAnswer* answer, std::string* why);

 private:
  Supervisor* const supervisor_;
  const pid_t runner_;
  ControlAddress address_{"127.0.0.1", 0};
  int read_seconds_ = 30;
  bool stopped_ = false;
};

}  // namespace ptz_sim

#endif  // SIM_RUN_CONTROL_ASKER_H_
