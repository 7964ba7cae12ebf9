#include "call_history.h"

#include <algorithm>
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
  // Positions rise along the entries: those after `since` are a tail.
  const auto first = std::partition_point(
      entries_.begin(), entries_.end(),
      [since](const Entry& entry) { return entry.position <= since; });
  listing.calls.reserve(static_cast<std::size_t>(entries_.end() - first));
  for (auto it = first; it != entries_.end(); ++it) {
    if (method.empty() || it->method == method) {
      listing.calls.push_back(it->json);
    }
  }
  return listing;
}

bool CallHistory::HasAfter(const std::string& method,
                           std::uint64_t since) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = entries_.rbegin();
       it != entries_.rend() && it->position > since; ++it) {
    if (method.empty() || it->method == method) return true;
  }
  return false;
}

void CallHistory::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace ptz_sim
