// The live view's events: each viewer of /api/events has a queue of its
// own, bounded in events, in bytes and in age, that the hub fills without
// waiting. A viewer that falls that far behind, or leaves an event untaken
// that long, is dropped; its page reconnects and starts afresh. An event is
// made once and shared by every queue.
#ifndef SIM_CONTROL_EVENT_HUB_H_
#define SIM_CONTROL_EVENT_HUB_H_

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/base/mutex.h"

namespace ptz_sim {

class EventHub {
 public:
  using Event = std::shared_ptr<const std::string>;

  class Viewer {
   public:
    // The next event, waiting at most `wait`; false when none came, or when
    // the viewer was dropped or the hub stopped (see open()).
    bool Next(Event* event, std::chrono::milliseconds wait);
    bool open() const;

   private:
    friend class EventHub;
    Viewer(std::size_t capacity, std::size_t capacity_bytes)
        : capacity_(capacity), capacity_bytes_(capacity_bytes) {}
    // Closes it, its queue let go.
    void Drop() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
    // Whether it has left an event untaken for longer than `max_lag` at
    // `now`.
    bool StalledAt(std::chrono::steady_clock::time_point now,
                   std::chrono::milliseconds max_lag) const
        ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
      return !queued_at_.empty() && now - queued_at_.front() > max_lag;
    }

    const std::size_t capacity_;
    const std::size_t capacity_bytes_;
    mutable Mutex mutex_;
    CondVar arrived_;
    std::deque<Event> queue_ ABSL_GUARDED_BY(mutex_);
    std::deque<std::chrono::steady_clock::time_point> queued_at_
        ABSL_GUARDED_BY(mutex_);
    std::size_t bytes_ ABSL_GUARDED_BY(mutex_) = 0;  // of the events queued
    bool open_ ABSL_GUARDED_BY(mutex_) = true;
  };

  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Each viewer may fall `queue_capacity` events, or `queue_bytes` of them,
  // behind, and leave one untaken for `max_lag`, before it is dropped.
  // `clock` tells the events' age; tests pass one they move by hand.
  EventHub(std::size_t max_viewers, std::size_t queue_capacity,
           std::size_t queue_bytes,
           std::chrono::milliseconds max_lag = std::chrono::seconds(10),
           Clock clock = std::chrono::steady_clock::now);

  // A new viewer; null when `max_viewers` are watching already (those that
  // have left an event untaken past the lag are dropped first). It leaves
  // when the last pointer to it goes.
  std::shared_ptr<Viewer> Join();
  // Queues `event` for every viewer, at once.
  void Publish(const Event& event);
  // Ends every viewer's stream, and any that joins later.
  void Stop();

 private:
  const std::size_t max_viewers_;
  const std::size_t queue_capacity_;
  const std::size_t queue_bytes_;
  const std::chrono::milliseconds max_lag_;
  const Clock clock_;
  // Taken before a viewer's, never after.
  Mutex mutex_ ABSL_ACQUIRED_BEFORE(Viewer::mutex_);
  std::vector<std::weak_ptr<Viewer>> viewers_ ABSL_GUARDED_BY(mutex_);
  bool stopped_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_EVENT_HUB_H_
