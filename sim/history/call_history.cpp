/*
 * Keeps answered calls in a deque whose positions rise from front to back, so readers find their
 * place by binary search or by walking back from the newest. One mutex covers the deque, its byte
 * total and its counters. Adding appends at the back and trims the front, while readers take
 * shared pointers that stay valid after their entries are trimmed or cleared.
 */
#include "sim/history/call_history.h"

#include <algorithm>
#include <utility>

namespace ptz_sim {

CallHistory::CallHistory(std::size_t capacity, std::size_t budget_bytes)
    : capacity_(capacity), budget_bytes_(budget_bytes) {}

void CallHistory::Add(KeptCall kept) {
  // Made before the lock is taken: the lock guards the queue alone.
  Entry entry{0, std::make_shared<const KeptCall>(std::move(kept))};
  // A second owner: the entry is moved into the deque below and may be trimmed at once, yet the
  // listener still needs the call.
  const std::shared_ptr<const KeptCall> told = entry.kept;
  {
    MutexLock lock(&mutex_);
    if (recorder_) recorder_(told->json);
    entry.position = ++last_position_;
    bytes_ += BytesOf(*told);
    entries_.push_back(std::move(entry));
    // The newest call stays even when it alone exceeds the byte budget; only a capacity of 0 would
    // drop it too.
    while (entries_.size() > capacity_ ||
           (bytes_ > budget_bytes_ && entries_.size() > 1)) {
      bytes_ -= BytesOf(*entries_.front().kept);
      entries_.pop_front();
      ++dropped_;
    }
  }
  // Told once kept, and outside the lock: whoever it wakes finds it there.
  if (listener_) listener_(told->method, told->json);
}

CallHistory::Listing CallHistory::List(const std::string& method,
                                       std::uint64_t since) const {
  Listing listing;
  MutexLock lock(&mutex_);
  listing.dropped = dropped_;
  // The last position given, not the last one listed, so calls of other methods are not searched
  // again next time.
  listing.next = last_position_;
  // Positions rise along the entries: those after `since` are a tail.
  const auto first = std::partition_point(
      entries_.begin(), entries_.end(),
      [since](const Entry& entry) { return entry.position <= since; });
  listing.calls.reserve(static_cast<std::size_t>(entries_.end() - first));
  for (auto it = first; it != entries_.end(); ++it) {
    if (method.empty() || it->kept->method == method) {
      listing.calls.push_back(it->kept);
    }
  }
  return listing;
}

std::vector<std::shared_ptr<const std::string>> CallHistory::Batch(
    const std::string& method, std::uint64_t since, std::uint64_t upto,
    std::size_t max_bytes, std::uint64_t* last) const {
  std::vector<std::shared_ptr<const std::string>> batch;
  std::size_t bytes = 0;
  *last = upto;
  MutexLock lock(&mutex_);
  auto it = std::partition_point(
      entries_.begin(), entries_.end(),
      [since](const Entry& entry) { return entry.position <= since; });
  for (; it != entries_.end() && it->position <= upto; ++it) {
    // Tested before adding, so a batch may overshoot by one call: with a limit of 100 and calls of
    // 60 bytes each, two are taken and *last stops just before the third.
    if (bytes >= max_bytes) {
      *last = it->position - 1;
      break;
    }
    if (method.empty() || it->kept->method == method) {
      // Its JSON, holding the call it is part of.
      batch.emplace_back(it->kept, &it->kept->json);
      bytes += it->kept->json.size();
    }
  }
  return batch;
}

std::uint64_t CallHistory::CursorBefore(std::size_t count) const {
  MutexLock lock(&mutex_);
  if (entries_.empty()) return last_position_;
  // With positions 6 to 10 kept and a count of 2, three are skipped and the cursor is 9 - 1 = 8.
  const std::size_t skipped =
      entries_.size() - std::min(count, entries_.size());
  return skipped == entries_.size() ? last_position_
                                    : entries_[skipped].position - 1;
}

std::uint64_t CallHistory::last_position() const {
  MutexLock lock(&mutex_);
  return last_position_;
}

std::uint64_t CallHistory::dropped() const {
  MutexLock lock(&mutex_);
  return dropped_;
}

bool CallHistory::HasAfter(const std::string& method, std::uint64_t since,
                           std::uint64_t* looked) const {
  MutexLock lock(&mutex_);
  if (looked != nullptr) *looked = last_position_;
  for (auto it = entries_.rbegin();
       it != entries_.rend() && it->position > since; ++it) {
    if (method.empty() || it->kept->method == method) return true;
  }
  return false;
}

// last_position_ is left alone, so cursors that readers already hold still precede every later
// call.
void CallHistory::Clear() {
  MutexLock lock(&mutex_);
  entries_.clear();
  bytes_ = 0;
  dropped_ = 0;
}

}  // namespace ptz_sim
