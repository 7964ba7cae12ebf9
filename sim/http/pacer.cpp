/*
 * Charges each answer to one shared bucket that may go into debt, so that callers arriving
 * together get successively longer waits, which a stop cuts short.
 */
#include "pacer.h"

#include <algorithm>
#include <utility>

namespace ptz_sim {

Pacer::Pacer(double bytes_per_second, double burst_bytes, Clock clock)
    : rate_(bytes_per_second),
      burst_(burst_bytes),
      clock_(std::move(clock)),
      tokens_(burst_bytes),
      refilled_(clock_()) {}

std::chrono::steady_clock::duration Pacer::Take(double bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = clock_();
  const double refill =
      std::chrono::duration<double>(now - refilled_).count() * rate_;
  refilled_ = now;
  // The refill is capped before the charge: at 1000 bytes/s with a burst of 500, a full bucket
  // charged 800 falls to -300, a wait of 300 ms.
  tokens_ = std::min(burst_, tokens_ + refill) - bytes;
  if (tokens_ >= 0) return std::chrono::steady_clock::duration::zero();
  // In debt: this answer waits until the bucket has filled back to zero.
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(-tokens_ / rate_));
}

void Pacer::Pace(double bytes) {
  const auto wait = Take(bytes);
  if (wait == std::chrono::steady_clock::duration::zero()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  stopped_changed_.wait_for(lock, wait, [this] { return stopped_; });
}

void Pacer::Stop() {
  {
    // Set under the lock, or a waiter between its check and its sleep would miss the notify.
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  stopped_changed_.notify_all();
}

}  // namespace ptz_sim
