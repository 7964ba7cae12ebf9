// The places of the control plane's waiting requests (a long poll for the
// next call, or for the unit to stand still): bounded apart from every other
// client, so that waits never lock out state, reset or faults.
#ifndef SIM_CONTROL_WAIT_SLOTS_H_
#define SIM_CONTROL_WAIT_SLOTS_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "http_types.h"

namespace ptz_sim {

// The longest a request may ask to wait.
inline constexpr std::int64_t kMaxWaitMs = 60 * 1000;

class WaitSlots {
 public:
  static constexpr std::size_t kMaxWaits = 16;

  WaitSlots() : taken_(std::make_shared<std::atomic<std::size_t>>(0)) {}

  // A place, given back when the last copy of it goes (with the wait that
  // holds it); null when every place is taken.
  std::shared_ptr<void> Take();
  std::size_t taken() const { return taken_->load(); }

  // 503: every place is taken, and what to do.
  static HttpResponse Refusal();

 private:
  // Shared with the places given out, which may outlive this.
  std::shared_ptr<std::atomic<std::size_t>> taken_;
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_WAIT_SLOTS_H_
