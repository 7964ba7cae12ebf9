// The calls ptz-sim has answered, for the control plane to show: the last
// ones, oldest first, each as the JSON object its log line holds.
#ifndef SIM_HISTORY_CALL_HISTORY_H_
#define SIM_HISTORY_CALL_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ptz_sim {

// Thread-safe. Adding never waits for a reader: a listing copies pointers
// under the lock and serializes nothing there.
class CallHistory {
 public:
  explicit CallHistory(std::size_t capacity = 10000);

  // Keeps one answered call: its number, method and JSON object. The
  // oldest call goes when the history is full.
  void Add(std::uint64_t n, const std::string& method, std::string json);

  // Told each call's JSON object as it is added, on the adding thread; it
  // must not wait. Set before the first Add().
  void SetListener(std::function<void(const std::string& json)> listener) {
    listener_ = std::move(listener);
  }

  struct Listing {
    std::vector<std::shared_ptr<const std::string>> calls;  // JSON objects
    std::uint64_t dropped = 0;  // let go since the last Clear()
  };
  // The calls of `method` (empty: all) numbered after `since`, oldest
  // first.
  Listing List(const std::string& method, std::uint64_t since) const;

  // Forgets every call; numbering goes on where it was.
  void Clear();

 private:
  struct Entry {
    std::uint64_t n;
    std::string method;
    std::shared_ptr<const std::string> json;
  };

  const std::size_t capacity_;
  std::function<void(const std::string&)> listener_;
  mutable std::mutex mutex_;
  std::deque<Entry> entries_;
  std::uint64_t dropped_ = 0;
};

}  // namespace ptz_sim

#endif  // SIM_HISTORY_CALL_HISTORY_H_
