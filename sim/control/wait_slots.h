// The places of the control plane's waiting requests (a long poll for the
// next call, or for the unit to stand still): bounded apart from every other
// client, so that waits never lock out state, reset or faults.
#ifndef SIM_CONTROL_WAIT_SLOTS_H_
#define SIM_CONTROL_WAIT_SLOTS_H_

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>

#include "protocol/driver_service.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

// The longest a request may ask to wait.
inline constexpr std::int64_t kMaxWaitMs = 60 * 1000;

class WaitSlots {
 public:
  static constexpr std::size_t kMaxWaits = 16;

  WaitSlots() : counts_(std::make_shared<Counts>()) {}

  // A place for a wait that a call of `method` may answer (empty: a call
  // of any method), given back when the last copy of it goes (with the
  // wait that holds it); null when every place is taken.
  std::shared_ptr<void> Take(const std::string& method = "");
  std::size_t taken() const { return counts_->taken.load(); }

  // Whether a wait holds a place that a call of `method` may answer: when
  // none does, a call need not wake the waits.
  bool WaitsFor(const std::string& method) const;

  // 503: every place is taken, and what to do.
  static HttpResponse Refusal();

 private:
  struct Counts {
    std::atomic<std::size_t> taken{0};
    std::atomic<std::size_t> any{0};  // places any call may answer
    // By the service's methods, in the order of ptz_protocol::kMethods.
    std::array<std::atomic<std::size_t>, std::size(ptz_protocol::kMethods)>
        by_method{};
  };
  // Shared with the places given out, which may outlive this.
  std::shared_ptr<Counts> counts_;
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_WAIT_SLOTS_H_
