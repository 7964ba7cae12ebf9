// The calls ptz-sim has answered, for the control plane to show: the last
// ones in the order they were answered, each as the JSON object its log
// line holds and as its values (kept_call.h), within a bound on their
// number and one on their bytes.
//
// Calls are numbered as they arrive ("n") but answered in any order (a
// delayed one later), so the history keeps a cursor of its own: each call
// kept takes the next position, and a listing says the last position given
// ("next"); a reader that asks from there next time sees every call once.
#ifndef SIM_HISTORY_CALL_HISTORY_H_
#define SIM_HISTORY_CALL_HISTORY_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/history/kept_call.h"

namespace ptz_sim {

// Thread-safe. Adding never waits for a reader: a listing copies pointers
// under the lock and serializes nothing there.
class CallHistory {
 public:
  // At most `capacity` calls and `budget_bytes` of their JSON (with a small
  // cost per call): the oldest go first.
  explicit CallHistory(std::size_t capacity = 10000,
                       std::size_t budget_bytes = 32 << 20);
  // What each call counts against the budget besides its JSON and message.
  static constexpr std::size_t kEntryCost = 96 + sizeof(KeptCall);

  // Keeps one answered call (under its method) or service event (under
  // none). The oldest go while the history holds more than its bounds.
  void Add(KeptCall kept);

  // Told each call's method and JSON object once it is kept, on the adding
  // thread; it must not wait. Set before the first Add().
  using Listener =
      std::function<void(const std::string& method, const std::string& json)>;
  void SetListener(Listener listener) { listener_ = std::move(listener); }

  // Told each call's JSON object as it is kept, under the history's lock,
  // so that it sees them in the history's order, all of them (a journal
  // that the history's bounds and clears never cut). Set before the first
  // Add().
  using Recorder = std::function<void(const std::string& json)>;
  void SetRecorder(Recorder recorder) { recorder_ = std::move(recorder); }

  struct Listing {
    std::vector<std::shared_ptr<const KeptCall>> calls;
    std::uint64_t dropped = 0;  // let go since the last Clear()
    std::uint64_t next = 0;     // the cursor to ask from next time
  };
  // The calls of `method` (empty: all) kept after the cursor `since`, in
  // the order they were answered.
  Listing List(const std::string& method, std::uint64_t since) const;

  // The calls of `method` (empty: all) after the cursor `since` and up to
  // `upto`, in order, until they pass `max_bytes` of JSON: a batch for a
  // reader that writes them out a piece at a time and so holds no more
  // than one batch, whatever the history lets go meanwhile: their JSON
  // objects, each holding its call. *last is the cursor to ask from for the
  // next batch; an empty batch means none is left.
  std::vector<std::shared_ptr<const std::string>> Batch(
      const std::string& method, std::uint64_t since, std::uint64_t upto,
      std::size_t max_bytes, std::uint64_t* last) const;

  // The cursor after which the last `count` calls kept stand.
  std::uint64_t CursorBefore(std::size_t count) const;
  // The cursor of the last call kept so far, and how many were let go
  // since the last Clear().
  std::uint64_t last_position() const;
  std::uint64_t dropped() const;

  // Whether List(method, since) would list a call; costs only the calls
  // after `since`, not the whole history. *looked (where given) is the
  // cursor it looked up to: a caller that asks again from there looks only
  // at what is new.
  bool HasAfter(const std::string& method, std::uint64_t since,
                std::uint64_t* looked = nullptr) const;

  // Forgets every call; the cursor goes on where it was.
  void Clear();

 private:
  struct Entry {
    std::uint64_t position;  // the cursor's
    std::shared_ptr<const KeptCall> kept;
  };

  // Its JSON and message, and its cost.
  static std::size_t BytesOf(const KeptCall& kept) {
    return kept.json.size() + kept.message.size() + kEntryCost;
  }

  const std::size_t capacity_;
  const std::size_t budget_bytes_;
  Listener listener_;
  Recorder recorder_;
  mutable Mutex mutex_;
  std::deque<Entry> entries_ ABSL_GUARDED_BY(mutex_);
  std::size_t bytes_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint64_t dropped_ ABSL_GUARDED_BY(mutex_) = 0;
  std::uint64_t last_position_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace ptz_sim

#endif  // SIM_HISTORY_CALL_HISTORY_H_
