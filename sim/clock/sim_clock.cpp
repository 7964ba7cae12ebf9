#include "sim/clock/sim_clock.h"

#include <utility>

namespace ptz_sim {

const char* ClockName(ClockMode mode) {
  return mode == ClockMode::kManual ? "manual" : "real";
}

SimClock::SimClock(ClockMode mode, Source real)
    : mode_(mode), real_(std::move(real)), started_(real_()) {}

SimClock::TimePoint SimClock::Now() const {
  if (mode_ == ClockMode::kReal) return real_();
  return started_ + std::chrono::milliseconds(manual_ms_.load());
}

std::int64_t SimClock::Millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - started_)
      .count();
}

bool SimClock::Advance(std::int64_t ms, std::int64_t* t) {
  if (mode_ != ClockMode::kManual || ms < 1 || ms > kMaxStepMs) return false;
  std::int64_t now = manual_ms_.load();
  do {
    if (now > kMaxMillis - ms) return false;
  } while (!manual_ms_.compare_exchange_weak(now, now + ms));
  if (published_ != nullptr) {
    // Steps racing each other reach here in any order: each writes the
    // clock's time as it is then, and one that lost the race to a later
    // write looks again, so the file ends at the clock's own time.
    std::int64_t shown = published_->moved_ms.load();
    std::int64_t own;
    while (shown != (own = manual_ms_.load()) &&
           !published_->moved_ms.compare_exchange_weak(shown, own)) {
    }
  }
  if (t != nullptr) *t = now + ms;
  return true;
}

bool SimClock::Publish(PublishedClock* published) {
  if (mode_ != ClockMode::kManual) return false;
  published->moved_ms.store(manual_ms_.load());
  published_ = published;
  return true;
}

}  // namespace ptz_sim
