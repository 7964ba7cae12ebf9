// A run's clock handed to its processes: the simulator listens on an
// abstract Unix socket (a name in the run's network namespace, no file)
// and sends each process of its own user that connects the clock's
// descriptor. A process gets the clock back by itself this way after its
// descriptors were closed (Python's subprocess closes them) or an exec.
#ifndef SIM_CLOCK_CLOCK_SHARE_H_
#define SIM_CLOCK_CLOCK_SHARE_H_

#include <atomic>
#include <string>
#include <thread>

namespace ptz_sim {

class ClockShare {
 public:
  ClockShare() = default;
  ~ClockShare() { Stop(); }
  ClockShare(const ClockShare&) = delete;
  ClockShare& operator=(const ClockShare&) = delete;

  // Listens on `name` and hands out `fd` (which stays the caller's); false,
  // with why, when the name is taken.
  bool Start(const std::string& name, int fd, std::string* error);
  void Stop();

  // Whether a process waits for the clock from us: connected and not yet
  // answered. It waits in the kernel, as if on its own, so the clock must
  // not move on meanwhile.
  bool Handing() const;

 private:
  void Serve();

  int fd_ = -1;
  int listener_ = -1;
  int stop_ = -1;  // an eventfd: written once to end Serve()
  std::atomic<bool> handing_{false};  // a connection taken, not yet closed
  std::thread thread_;
};

}  // namespace ptz_sim

#endif  // SIM_CLOCK_CLOCK_SHARE_H_
