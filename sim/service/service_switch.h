// The driver service going down and coming back, as a device's does when
// the service crashes and its supervisor starts it again: down now, and
// back by itself once the simulator's clock has moved on, so that on a
// manual clock the restart takes exactly as long as the test's own time
// says, and no wall time.
//
// What going down and coming back do is the owner's (the hooks): this class
// decides when, and keeps the changes from interleaving.
#ifndef SIM_SERVICE_SERVICE_SWITCH_H_
#define SIM_SERVICE_SERVICE_SWITCH_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/clock/sim_clock.h"

namespace ptz_sim {

class ServiceSwitch {
 public:
  // Down at `at_ms` on the simulator's clock, back `down_ms` later, homed
  // with `home`.
  struct Outage {
    std::int64_t at_ms = 0;
    std::int64_t down_ms = 0;
    bool home = false;
  };

  struct Status {
    bool serving = true;
    std::optional<std::int64_t> back_at;  // on the simulator's clock
    std::vector<Outage> restarts;         // set for later, soonest first
  };

  struct Hooks {
    // Stops listening and closes every connection; calls in flight end.
    std::function<void()> stop_serving;
    // Listens again on the same ports, calling `listening` once bound and
    // before the first connection is taken, so that the change is told
    // before any call it lets in; false, with why, when it cannot (said by
    // the hook: no caller may be there to hear it).
    std::function<bool(std::string* error,
                       const std::function<void()>& listening)>
        serve;
    // Leaves the unit as a restarted driver does: stopped, at home, the
    // lamp off.
    std::function<void()> home;
    // Told after each change, with how it stands now: when it is to come
    // back (if down), and the restarts set for later. Called under the
    // switch's lock: it must not ask the switch.
    std::function<void(const Status& now)> told;
    // A restart set for `at_ms` on the clock: a run's clock is to stop
    // there, and tell ClockMoved(). Called under the switch's lock.
    std::function<void(std::int64_t at_ms)> scheduled;
  };

  // Restarts set for later at once: more is a mistake, not a plan.
  static constexpr std::size_t kMaxRestarts = 64;

  ServiceSwitch(SimClock& clock, Hooks hooks);
  ~ServiceSwitch();  // Stop()s.

  ServiceSwitch(const ServiceSwitch&) = delete;
  ServiceSwitch& operator=(const ServiceSwitch&) = delete;

  Status status() const ABSL_LOCKS_EXCLUDED(mutex_);

  // Down now with nothing to bring it back, or up now. False, with why in
  // *error, when it cannot listen again or has stopped.
  bool SetServing(bool serving, std::string* error) ABSL_LOCKS_EXCLUDED(mutex_);
  // Down now (or still), back once the clock has moved on `down_ms` (0 to a
  // day); `home` homes the unit as it comes back. False, with why, as
  // SetServing().
  bool Restart(std::int64_t down_ms, bool home, std::string* error)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // As Restart() at `restart.at_ms`: now if the clock is there, else once
  // it is. False, with why, once kMaxRestarts wait or it has stopped.
  bool RestartAt(const Outage& restart, std::string* error)
      ABSL_LOCKS_EXCLUDED(mutex_);
  // RestartAt() from a call's thread, where nothing may wait for the
  // service to go down (it waits for the calls in flight): taken by a
  // thread of the switch's own, then `done` is called (also when it stops
  // first), so that a caller may keep the clock still until then.
  void RestartSoon(const Outage& restart, std::function<void()> done)
      ABSL_LOCKS_EXCLUDED(mutex_, soon_mutex_);
  // A manual clock has moved on: back now if it is time. Called by what
  // moved it, never on a call's thread: a call's hold cannot move a clock
  // while the service is down, and would wait here behind the shutdown
  // that waits for it.
  void ClockMoved() ABSL_LOCKS_EXCLUDED(mutex_);
  // Nothing comes back from now on; a real clock's timer ends.
  void Stop() ABSL_LOCKS_EXCLUDED(mutex_, soon_mutex_);

 private:
  // Tells the hooks how it stands, serving or not.
  void Tell(bool serving, std::optional<std::int64_t> back_at)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Whether Stop() has been called, said in *error if so.
  bool Stopped(std::string* error) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Comes back if back_at_ has come.
  bool BringBackIfDue(std::string* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Down now, back at `from_ms` + `down_ms`.
  bool GoDown(std::int64_t from_ms, std::int64_t down_ms, bool home,
              std::string* error) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Takes the restarts set for now or earlier, in their order.
  void RestartIfDue() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The real clock's timer, started once it has something to wait for.
  void StartTimer() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Serves again, told up as it listens; told down again when it cannot
  // after all (always, with `say_failure`, as a supervisor that gave up).
  bool ComeBack(bool say_failure, std::string* error)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // A real clock's: waits for each back_at_ and restart and takes it.
  void RunTimer() ABSL_LOCKS_EXCLUDED(mutex_);
  // Takes RestartSoon()'s requests, one by one.
  void RunSoon() ABSL_LOCKS_EXCLUDED(mutex_, soon_mutex_);

  SimClock& clock_;
  const Hooks hooks_;
  // Guards the fields below, and is held across the hooks so that one
  // change is done before the next begins.
  mutable Mutex mutex_;
  CondVar changed_;  // back_at_ or stopped_ changed
  bool serving_ ABSL_GUARDED_BY(mutex_) = true;
  std::optional<std::int64_t> back_at_ ABSL_GUARDED_BY(mutex_);
  bool home_ ABSL_GUARDED_BY(mutex_) = false;
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
  std::vector<Outage> restarts_ ABSL_GUARDED_BY(mutex_);  // soonest first
  // A real clock's, from its first restart: started under mutex_, joined
  // by Stop() once stopped_ keeps any restart from starting it.
  std::thread timer_;

  // RestartSoon()'s, apart from mutex_, which a restart holds while the
  // calls in flight end: a call's thread waiting for it would never end.
  Mutex soon_mutex_;
  CondVar soon_changed_;
  struct Soon {
    Outage restart;
    std::function<void()> done;
  };
  std::deque<Soon> soon_ ABSL_GUARDED_BY(soon_mutex_);
  bool soon_stopped_ ABSL_GUARDED_BY(soon_mutex_) = false;
  std::thread soon_thread_;  // started under soon_mutex_, joined by Stop()
};

}  // namespace ptz_sim

#endif  // SIM_SERVICE_SERVICE_SWITCH_H_
