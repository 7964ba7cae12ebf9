// A thread's wait for a run's clock: a slot of the published clock with its
// deadline, until the simulator moves the clock there (it does once every
// process of the run waits, to the earliest deadline). The time library's
// sleeps and timed waits, and the `sleep` shim inside a run, wait here.
#ifndef SIM_VIRTUAL_TIME_CLOCK_WAIT_H_
#define SIM_VIRTUAL_TIME_CLOCK_WAIT_H_

#include <signal.h>

#include <cstdint>

#include "sim/clock/published_clock.h"

namespace ptz_sim {

enum class WaitEnd {
  kReached,      // the clock is at the deadline or past it
  kInterrupted,  // a signal's handler ran first (errno is EINTR)
  kNoSlot,       // every slot is taken
  kGone,         // the simulator has gone: the clock will never move
};

// Catches ClockWakeSignal() for SignalledWait, once per process, before
// its first wait.
void CatchClockWakes();

// A slot of the published clock, held for one wait: its deadline tells
// the simulator where the clock may move, and the clock stays there until
// the slot is given back. Alone, it is a wait the caller carries out itself
// in slices of real time, on what the clock cannot watch (a program's own
// semaphore or lock).
class ClockSlot {
 public:
  // False when every slot is taken.
  bool Take(PublishedClock* clock, std::int64_t deadline_ns,
            bool by_signal = false);
  bool Reached() const { return clock_->now_ns.load() >= deadline_ns_; }
  // Once per Take() that returned true.
  void Give();

  PublishedClock* clock() const { return clock_; }
  ClockWaiter& waiter() const { return clock_->waiters[slot_]; }

 private:
  PublishedClock* clock_ = nullptr;
  int slot_ = -1;
  std::int64_t deadline_ns_ = 0;
};

// Waits until the clock reaches `deadline_ns` (nanoseconds since the
// simulator started).
WaitEnd WaitForClock(PublishedClock* clock, std::int64_t deadline_ns);

// A wait on descriptors with a deadline on the clock: the caller waits with
// the mask given (its own, ClockWakeSignal() let through), which the
// simulator's signal ends once the clock has reached the deadline.
class SignalledWait {
 public:
  // Blocks ClockWakeSignal() in this thread and takes a slot; false when
  // every slot is taken (nothing changed then).
  bool Begin(PublishedClock* clock, std::int64_t deadline_ns);
  // The mask to wait with.
  const sigset_t* mask() const { return &wait_mask_; }
  bool Reached() const { return slot_.Reached(); }
  // Gives the slot back, takes a wake signal on its way, and restores the
  // thread's mask. Once per Begin() that returned true.
  void End();

 private:
  ClockSlot slot_;
  sigset_t old_mask_{};
  sigset_t wait_mask_{};
};

// A process's timer on a run's clock: a slot the simulator keeps pending
// while it is set, and whose signal it sends when the clock reaches it.
class ClockTimer {
 public:
  struct Setting {
    std::int32_t wake = ClockWaiter::kByKill;  // or kByTimerSignal
    int signal = 0;
    int tid = 0;  // a POSIX timer's thread to signal; 0: the process
    std::int64_t value = 0;
    std::int64_t deadline_ns = 0;
    std::int64_t interval_ns = 0;
  };
  // Sets it again, from nothing or from where it was; false when every
  // slot is taken (it is disarmed then).
  bool Set(PublishedClock* clock, const Setting& setting);
  // Disarms it: it goes off no more.
  void Disarm();
  // Whether it is set, with what is left until it next goes off (0 once
  // it has come) and its interval.
  bool Armed(std::int64_t* left_ns, std::int64_t* interval_ns) const;
  // Forgets its slot without freeing it: a child's copy after fork(), the
  // slot being its parent's.
  void Forget() { slot_ = -1; }
  // Takes a slot this process already holds (one set before its exec).
  void Adopt(PublishedClock* clock, int slot) {
    clock_ = clock;
    slot_ = slot;
  }

 private:
  PublishedClock* clock_ = nullptr;
  int slot_ = -1;
};

}  // namespace ptz_sim

#endif  // SIM_VIRTUAL_TIME_CLOCK_WAIT_H_
