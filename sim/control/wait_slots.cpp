/*
 * Counts waiting requests in shared atomics, without a lock: Take reserves a place under the cap
 * and then notes which method may answer, WaitsFor reads those notes, and the returned pointer's
 * deleter undoes both.
 */
#include "sim/control/wait_slots.h"

#include "sim/control/json_body.h"

namespace ptz_sim {
namespace {

// The index of `method` in ptz_protocol::kMethods; -1 for none.
int MethodIndex(const std::string& method) {
  for (std::size_t i = 0; i < std::size(ptz_protocol::kMethods); ++i) {
    if (method == ptz_protocol::kMethods[i].name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace

std::shared_ptr<void> WaitSlots::Take(const std::string& method) {
  std::size_t taken = counts_->taken.load();
  // A failed exchange reloads `taken`, so the cap is checked again: of two callers racing at 15,
  // one makes it 16 and the other gets null.
  do {
    if (taken >= kMaxWaits) return nullptr;
  } while (!counts_->taken.compare_exchange_weak(taken, taken + 1));
  const int index = MethodIndex(method);
  // An unknown name counts as `any`, just like an empty one, so WaitsFor is then true for every
  // method.
  std::atomic<std::size_t>& interest =
      index < 0 ? counts_->any : counts_->by_method[index];
  ++interest;
  // Points at the counts, which the deleter keeps alive: never null.
  return std::shared_ptr<void>(counts_.get(),
                               [counts = counts_, &interest](void*) {
                                 --interest;
                                 --counts->taken;
                               });
}

bool WaitSlots::WaitsFor(const std::string& method) const {
  if (counts_->any.load() > 0) return true;
  const int index = MethodIndex(method);
  return index >= 0 && counts_->by_method[index].load() > 0;
}

HttpResponse WaitSlots::Refusal() {
  return JsonError(503, std::to_string(kMaxWaits) +
                            " requests are waiting already; ask again once "
                            "one of them has its answer, or without a wait");
}

}  // namespace ptz_sim
