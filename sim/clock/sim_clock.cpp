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
  return started_ + std::chrono::nanoseconds(manual_ns_.load());
}

std::int64_t SimClock::Millis() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Now() - started_)
      .count();
}

std::int64_t SimClock::Nanos() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Now() - started_)
      .count();
}

bool SimClock::Advance(std::int64_t ms, std::int64_t* t) {
  if (mode_ != ClockMode::kManual || ms < 1 || ms > kMaxStepMs) return false;
  constexpr std::int64_t kNsPerMs = 1000 * 1000;
  std::int64_t now = manual_ns_.load();
  do {
    if (now > kMaxMillis * kNsPerMs - ms * kNsPerMs) return false;
  } while (!manual_ns_.compare_exchange_weak(now, now + ms * kNsPerMs));
  Published();
  if (t != nullptr) *t = (now + ms * kNsPerMs) / kNsPerMs;
  return true;
}

bool SimClock::AdvanceTo(std::int64_t ns, bool publish) {
  if (mode_ != ClockMode::kManual || ns > kMaxMillis * 1000 * 1000) {
    return false;
  }
  std::int64_t now = manual_ns_.load();
  do {
    if (ns <= now) return false;
  } while (!manual_ns_.compare_exchange_weak(now, ns));
  if (publish) Published();
  return true;
}

void SimClock::Published() {
  if (published_ == nullptr) return;
  // Moves racing each other reach here in any order: each writes the
  // clock's time as it is then, and one that lost the race to a later
  // write looks again, so the file ends at the clock's own time.
  std::int64_t own;
  while ((own = manual_ns_.load()) != published_->now_ns.load()) {
    PublishTime(published_, own);
  }
}

bool SimClock::Publish(PublishedClock* published) {
  if (mode_ != ClockMode::kManual) return false;
  PublishTime(published, manual_ns_.load());
  published_ = published;
  return true;
}

}  // namespace ptz_sim
