#include "call_history.h"

#include <utility>

namespace ptz_sim {

CallHistory::CallHistory(std::size_t capacity) : capacity_(capacity) {}

void CallHistory::Add(std::uint64_t n, const std::string& method,
                      std::string json) {
  // Made before the lock is taken: the lock guards the queue alone.
  Entry entry{n, method, std::make_shared<const std::string>(std::move(json))};
  if (listener_) listener_(*entry.json);
  std::lock_guard<std::mutex> lock(mutex_);
  if (entries_.size() == capacity_) {
    entries_.pop_front();
    ++dropped_;
  }
  entries_.push_back(std::move(entry));
}

CallHistory::Listing CallHistory::List(const std::string& method,
                                       std::uint64_t since) const {
  Listing listing;
  std::lock_guard<std::mutex> lock(mutex_);
  listing.dropped = dropped_;
  listing.calls.reserve(entries_.size());
  for (const Entry& entry : entries_) {
    if (entry.n > since && (method.empty() || entry.method == method)) {
      listing.calls.push_back(entry.json);
    }
  }
  return listing;
}

void CallHistory::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.clear();
  dropped_ = 0;
}

}  // namespace ptz_sim
