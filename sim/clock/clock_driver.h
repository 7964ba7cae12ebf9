// Moves a run's manual clock as a discrete-event clock: only when every
// thread of every process of the run waits and no call is in the
// simulator's hands, and then to the earliest deadline pending (a
// program's sleep or timed wait in the published clock's slots, or one of
// the simulator's own, such as a held call's end), waking whoever it has
// come for. A sleep never moves the clock by itself, so two processes
// sleeping side by side share the time they sleep, as on the device.
//
// "Waits" is the kernel's word, not the programs': two looks at every
// thread of the run (its /proc state and the time it has run), a moment
// apart, each sleeping or dead in both and none having run in between.
#ifndef SIM_CLOCK_CLOCK_DRIVER_H_
#define SIM_CLOCK_CLOCK_DRIVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/clock/published_clock.h"
#include "sim/clock/run_looker.h"
#include "sim/clock/sim_clock.h"

namespace ptz_sim {

// How long a run stands still in real time before the driver says why.
inline constexpr std::int64_t kStallNs = 3LL * 1000 * 1000 * 1000;

class ClockDriver {
 public:
  // Drives `clock` (manual, published in `published`) for the run of
  // `root`'s descendants; `say` takes a line on why the run stands still
  // (by default, to stderr).
  ClockDriver(SimClock& clock, PublishedClock* published, int root,
              std::function<void(const std::string&)> say = nullptr);
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  void Start();
  void Stop();

  // A call in the simulator's hands: the clock waits until it is done.
  void CallBegins() { in_hand_.fetch_add(1); }
  void CallEnds() { in_hand_.fetch_sub(1); }
  // Work of the simulator's own that a run's process waits for in the
  // kernel (the clock being handed out): the clock waits while `busy`
  // says so. Before Start().
  void HoldWhile(std::function<bool()> busy) { busy_ = std::move(busy); }

  // When a deadline of ours runs against the run's processes seeing the
  // time: before (what they must find done at it, as the service back),
  // or after (what reaches them, as an answer: they read its time).
  enum class Seen { kNotYet, kAlready };
  // Runs `fire` (on the driver's thread) once the clock has reached
  // `at_ns`; Cancel() before then keeps it from running. Ids are never 0.
  std::uint64_t At(std::int64_t at_ns, std::function<void()> fire,
                   Seen seen = Seen::kNotYet);
  // True when `id` was pending and now never runs.
  bool Cancel(std::uint64_t id);

 private:
  void Run();
  // The earliest deadline of a live waiter of `look`, or of our own;
  // false when none is pending. Frees the slots of threads that are gone.
  bool Earliest(const std::vector<ThreadLook>& look, std::int64_t* at_ns);
  // The threads, by /proc's tid, waiting in a slot.
  std::vector<int> InSlots() const;
  // Runs our own deadlines that the clock has reached: all of them, or
  // those due before the run's processes see the time.
  void FireTimers(bool unseen_only = false);
  // Wakes the waits on descriptors whose deadline the clock has reached.
  void WakeSignalled();
  bool AnyPending();
  // Whether something in the simulator's hands keeps the clock still.
  bool Held() const { return in_hand_.load() > 0 || (busy_ && busy_()); }
  // The earliest deadline pending, as far as the slots say.
  std::int64_t NextDue();
  // Says, once it has lasted, that `tid`'s process works while time is
  // due, or (tid 0) that every process waits and nothing is.
  void WatchStall(int tid, const std::vector<ThreadLook>& look);
  void NoStall();

  SimClock& clock_;
  PublishedClock* const published_;
  const int root_;
  const std::function<void(const std::string&)> say_;
  StallWatch stall_{kStallNs};
  // While someone works: how many looks found each process working.
  std::map<int, int> working_;
  std::atomic<int> in_hand_{0};
  std::function<bool()> busy_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Mutex mutex_;
  std::uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  struct Timer {
    std::function<void()> fire;
    Seen seen;
  };
  // By deadline, then id.
  std::map<std::pair<std::int64_t, std::uint64_t>, Timer> timers_
      ABSL_GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::int64_t> timer_at_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace ptz_sim

#endif  // SIM_CLOCK_CLOCK_DRIVER_H_
