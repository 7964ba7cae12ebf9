/*
 * Takes the driver service down and brings it back, at once or at times on the simulator's clock.
 * Requests set back_at_ or queue in restarts_ under mutex_, and GoDown() and ComeBack() call the
 * hooks with that lock still held. On a real clock RunTimer() takes what falls due; on a manual
 * one ClockMoved() does. RestartSoon() has its own lock and thread, which feeds RestartAt().
 * Stop() ends both threads and answers requests still queued.
 */
#include "sim/service/service_switch.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace ptz_sim {

ServiceSwitch::ServiceSwitch(SimClock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

ServiceSwitch::~ServiceSwitch() { Stop(); }

ServiceSwitch::Status ServiceSwitch::status() const {
  MutexLock lock(&mutex_);
  return Status{serving_, back_at_, restarts_};
}

void ServiceSwitch::Tell(bool serving, std::optional<std::int64_t> back_at) {
  hooks_.told(Status{serving, back_at, restarts_});
}

bool ServiceSwitch::Stopped(std::string* error) const {
  if (stopped_) *error = "ptz-sim is stopping";
  return stopped_;
}

bool ServiceSwitch::SetServing(bool serving, std::string* error) {
  MutexLock lock(&mutex_);
  if (Stopped(error)) return false;
  // Dropped even when nothing else changes: asking for down during a restart cancels the return it
  // had planned.
  back_at_.reset();
  home_ = false;
  if (serving == serving_) {
    return true;
  }
  if (!serving) {
    hooks_.stop_serving();
    serving_ = false;
    Tell(false, std::nullopt);
    return true;
  }
  return ComeBack(false, error);
}

bool ServiceSwitch::Restart(std::int64_t down_ms, bool home,
                            std::string* error) {
  MutexLock lock(&mutex_);
  if (Stopped(error)) return false;
  return GoDown(clock_.Millis(), down_ms, home, error);
}

bool ServiceSwitch::RestartAt(const Outage& restart, std::string* error) {
  MutexLock lock(&mutex_);
  if (Stopped(error)) return false;
  if (restart.at_ms <= clock_.Millis()) {
    return GoDown(restart.at_ms, restart.down_ms, restart.home, error);
  }
  if (restarts_.size() >= kMaxRestarts) {
    *error = "at most " + std::to_string(kMaxRestarts) +
             " restarts may wait at once";
    return false;
  }
  // After those set for the same time: they are taken in the order set.
  restarts_.insert(std::upper_bound(restarts_.begin(), restarts_.end(),
                                    restart,
                                    [](const Outage& a, const Outage& b) {
                                      // Strictly less, with upper_bound, puts a new restart behind
                                      // equal ones: 5 added to 3, 5, 8 goes just before the 8.
                                      return a.at_ms < b.at_ms;
                                    }),
                   restart);
  if (hooks_.scheduled) hooks_.scheduled(restart.at_ms);
  StartTimer();
  changed_.SignalAll();
  return true;
}

void ServiceSwitch::RestartSoon(const Outage& restart,
                                std::function<void()> done) {
  {
    MutexLock lock(&soon_mutex_);
    if (!soon_stopped_) {
      soon_.push_back(Soon{restart, std::move(done)});
      if (!soon_thread_.joinable()) {
        soon_thread_ = std::thread(&ServiceSwitch::RunSoon, this);
      }
      soon_changed_.SignalAll();
      return;
    }
  }
  // Already stopped, so `done` runs here on the caller's own thread, outside soon_mutex_.
  if (done) done();
}

bool ServiceSwitch::GoDown(std::int64_t from_ms, std::int64_t down_ms,
                           bool home, std::string* error) {
  if (serving_) {
    hooks_.stop_serving();
    serving_ = false;
  }
  // Counted from the planned time, not from now: a restart set for 1000 with 500 down is due back
  // at 1500 even if the clock has jumped to 5000, and then returns at once below.
  back_at_ = from_ms + down_ms;
  home_ = home;
  Tell(false, back_at_);
  StartTimer();
  changed_.SignalAll();
  return BringBackIfDue(error);
}

void ServiceSwitch::StartTimer() {
  if (clock_.mode() == ClockMode::kReal && !timer_.joinable()) {
    timer_ = std::thread(&ServiceSwitch::RunTimer, this);
  }
}

void ServiceSwitch::RestartIfDue() {
  while (!stopped_ && !restarts_.empty() &&
         restarts_.front().at_ms <= clock_.Millis()) {
    // Copied because the erase destroys the element, and erased first so that the status told by
    // GoDown() no longer lists it.
    const Outage due = restarts_.front();
    restarts_.erase(restarts_.begin());
    std::string error;
    GoDown(due.at_ms, due.down_ms, due.home, &error);
  }
}

void ServiceSwitch::ClockMoved() {
  MutexLock lock(&mutex_);
  std::string error;
  // The return goes first: a due restart would overwrite back_at_ and home_, losing the earlier
  // return and its homing.
  BringBackIfDue(&error);
  RestartIfDue();
}

void ServiceSwitch::Stop() {
  {
    MutexLock lock(&mutex_);
    stopped_ = true;
    back_at_.reset();
    restarts_.clear();
  }
  changed_.SignalAll();
  // Joined without mutex_, which the timer needs to wake, see stopped_ and leave.
  if (timer_.joinable()) timer_.join();
  std::deque<Soon> left;
  {
    MutexLock lock(&soon_mutex_);
    soon_stopped_ = true;
    soon_changed_.SignalAll();
  }
  if (soon_thread_.joinable()) soon_thread_.join();
  {
    MutexLock lock(&soon_mutex_);
    // Swapped out so that each `done` runs without soon_mutex_ held.
    left.swap(soon_);
  }
  for (Soon& request : left) {
    if (request.done) request.done();
  }
}

bool ServiceSwitch::BringBackIfDue(std::string* error) {
  // Nothing due counts as success, so GoDown() fails only when an immediate return does.
  if (serving_ || stopped_ || !back_at_.has_value() ||
      clock_.Millis() < *back_at_) {
    return true;
  }
  back_at_.reset();
  // Before serving again, so no new call finds the unit not yet homed.
  if (home_) hooks_.home();
  home_ = false;
  // Left down when it cannot, as a supervisor that gave up would: nothing
  // tries again.
  return ComeBack(true, error);
}

bool ServiceSwitch::ComeBack(bool say_failure, std::string* error) {
  bool told_up = false;
  // Told from inside the hook, still under the lock, which Clang cannot
  // see from the lambda: it gets what it tells ready.
  const Status up{true, std::nullopt, restarts_};
  serving_ = hooks_.serve(error, [this, &told_up, &up] {
    told_up = true;
    hooks_.told(up);
  });
  // With `say_failure` false, a failure before listening is not told, since no one heard that it
  // was up.
  if (!serving_ && (told_up || say_failure)) Tell(false, std::nullopt);
  return serving_;
}

void ServiceSwitch::RunTimer() {
  MutexLock lock(&mutex_);
  while (!stopped_) {
    std::optional<std::int64_t> next = back_at_;
    if (!restarts_.empty() &&
        (!next.has_value() || restarts_.front().at_ms < *next)) {
      next = restarts_.front().at_ms;
    }
    if (!next.has_value()) {
      changed_.Wait(&mutex_);
      continue;
    }
    const std::int64_t left = *next - clock_.Millis();
    if (left > 0) {
      // The wait is only an estimate on the steady clock; each wake-up loops to work out the next
      // time afresh.
      changed_.WaitUntil(&mutex_, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(left));
      continue;
    }
    std::string error;
    BringBackIfDue(&error);
    RestartIfDue();
  }
}

void ServiceSwitch::RunSoon() {
  for (;;) {
    Soon request;
    {
      MutexLock lock(&soon_mutex_);
      while (soon_.empty() && !soon_stopped_) soon_changed_.Wait(&soon_mutex_);
      // A stop wins over queued requests: Stop() calls their `done` without restarting.
      if (soon_.empty() || soon_stopped_) return;
      request = std::move(soon_.front());
      soon_.pop_front();
    }
    std::string error;
    RestartAt(request.restart, &error);
    // Called whether or not the restart was accepted, and with neither lock held.
    if (request.done) request.done();
  }
}

}  // namespace ptz_sim
