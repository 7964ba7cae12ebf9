// The live view's events: each viewer of /api/events has a queue of its
// own, bounded in events and in bytes, that the hub fills without waiting.
// A viewer that falls that far behind is dropped; its page reconnects and
// starts afresh. An event is made once and shared by every queue.
#ifndef SIM_CONTROL_EVENT_HUB_H_
#define SIM_CONTROL_EVENT_HUB_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    const std::size_t capacity_;
    const std::size_t capacity_bytes_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Event> queue_;
    std::size_t bytes_ = 0;  // of the events queued
    bool open_ = true;
  };

  // Each viewer may fall `queue_capacity` events, or `queue_bytes` of them,
  // behind before it is dropped.
  EventHub(std::size_t max_viewers, std::size_t queue_capacity,
           std::size_t queue_bytes);

  // A new viewer; null when `max_viewers` are watching already. It leaves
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
  std::mutex mutex_;
  std::vector<std::weak_ptr<Viewer>> viewers_;
  bool stopped_ = false;
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_EVENT_HUB_H_
