#include "call_history.h"

#include <utility>

namespace ptz_sim {

CallHistory::CallHistory(std::size_t capacity, std::size_t budget_bytes)
    : capacity_(capacity), budget_bytes_(budget_bytes) {}

void CallHistory::Add(const std::string& method, std::string json) {
  // Made before the lock is taken: the lock guards the queue alone.
  Entry entry{0, method, std::make_shared<const std::string>(std::move(json))};
  if (listener_) listener_(*entry.json);
  std::lock_guard<std::mutex> lock(mutex_);
  entry.position = ++last_position_;
  bytes_ += entry.json->size() + kEntryCost;
  entries_.push_back(std::move(entry));
  while (entries_.size() > capacity_ ||
         (bytes_ > budget_bytes_ && entries_.size() > 1)) {
    bytes_ -= entries_.front().json->size() + kEntryCost;
    entries_.pop_front();
    ++dropped_;
  }
}

CallHistory::Listing CallHistory::List(const std::string& method,
                                       std::uint64_t since) const {
  Listing listing;
  std::lock_guard<std::mutex> lock(mutex_);
  listing.dropped = dropped_;
  listing.next = last_position_;
  listing.calls.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.position > since && (method.empty() || entry.method == method)) {
      listing.calls.push_back(entry.json);
    }
  }
  return listing;
}

void CallHistory::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace ptz_sim
