#include "wait_slots.h"

#include "json_body.h"

namespace ptz_sim {

std::shared_ptr<void> WaitSlots::Take() {
  std::size_t taken = taken_->load();
  do {
    if (taken >= kMaxWaits) return nullptr;
  } while (!taken_->compare_exchange_weak(taken, taken + 1));
  // Points at the counter, which the deleter keeps alive: never null.
  return std::shared_ptr<void>(taken_.get(),
                               [counter = taken_](void*) { --*counter; });
}

HttpResponse WaitSlots::Refusal() {
  return JsonError(503, std::to_string(kMaxWaits) +
                            " requests are waiting already; ask again once "
                            "one of them has its answer, or without a wait");
}

}  // namespace ptz_sim
