#include "sim/service/service_switch.h"

#include <chrono>
#include <utility>

namespace ptz_sim {

ServiceSwitch::ServiceSwitch(SimClock& clock, Hooks hooks)
    : clock_(clock), hooks_(std::move(hooks)) {}

ServiceSwitch::~ServiceSwitch() { Stop(); }

ServiceSwitch::Status ServiceSwitch::status() const {
  MutexLock lock(&mutex_);
  return Status{serving_, back_at_};
}

bool ServiceSwitch::Stopped(std::string* error) const {
  if (stopped_) *error = "ptz-sim is stopping";
  return stopped_;
}

bool ServiceSwitch::SetServing(bool serving, std::string* error) {
  MutexLock lock(&mutex_);
  if (Stopped(error)) return false;
  back_at_.reset();
  home_ = false;
  if (serving == serving_) {
    return true;
  }
  if (!serving) {
    hooks_.stop_serving();
    serving_ = false;
    hooks_.told(false, std::nullopt);
    return true;
  }
  return ComeBack(false, error);
}

bool ServiceSwitch::Restart(std::int64_t down_ms, bool home,
                            std::string* error) {
  MutexLock lock(&mutex_);
  if (Stopped(error)) return false;
  if (serving_) {
    hooks_.stop_serving();
    serving_ = false;
  }
  back_at_ = clock_.Millis() + down_ms;
  home_ = home;
  hooks_.told(false, back_at_);
  if (clock_.mode() == ClockMode::kReal && !timer_.joinable()) {
    timer_ = std::thread(&ServiceSwitch::RunTimer, this);
  }
  changed_.SignalAll();
  return BringBackIfDue(error);
}

void ServiceSwitch::ClockMoved() {
  MutexLock lock(&mutex_);
  std::string error;
  BringBackIfDue(&error);
}

void ServiceSwitch::Stop() {
  {
    MutexLock lock(&mutex_);
    stopped_ = true;
    back_at_.reset();
  }
  changed_.SignalAll();
  if (timer_.joinable()) timer_.join();
}

bool ServiceSwitch::BringBackIfDue(std::string* error) {
  if (serving_ || stopped_ || !back_at_.has_value() ||
      clock_.Millis() < *back_at_) {
    return true;
  }
  back_at_.reset();
  if (home_) hooks_.home();
  home_ = false;
  // Left down when it cannot, as a supervisor that gave up would: nothing
  // tries again.
  return ComeBack(true, error);
}

bool ServiceSwitch::ComeBack(bool say_failure, std::string* error) {
  bool told_up = false;
  serving_ = hooks_.serve(error, [this, &told_up] {
    told_up = true;
    hooks_.told(true, std::nullopt);
  });
  if (!serving_ && (told_up || say_failure)) hooks_.told(false, std::nullopt);
  return serving_;
}

void ServiceSwitch::RunTimer() {
  MutexLock lock(&mutex_);
  while (!stopped_) {
    if (!back_at_.has_value()) {
      changed_.Wait(&mutex_);
      continue;
    }
    const std::int64_t left = *back_at_ - clock_.Millis();
    if (left > 0) {
      changed_.WaitUntil(&mutex_, std::chrono::steady_clock::now() +
                                      std::chrono::milliseconds(left));
      continue;
    }
    std::string error;
    BringBackIfDue(&error);
  }
}

}  // namespace ptz_sim
