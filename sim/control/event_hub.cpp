#include "event_hub.h"

#include <algorithm>

namespace ptz_sim {

bool EventHub::Viewer::Next(Event* event, std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  arrived_.wait_for(lock, wait, [this] { return !queue_.empty() || !open_; });
  if (!open_ || queue_.empty()) return false;
  *event = std::move(queue_.front());
  queue_.pop_front();
  bytes_ -= (*event)->size();
  return true;
}

bool EventHub::Viewer::open() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

EventHub::EventHub(std::size_t max_viewers, std::size_t queue_capacity,
                   std::size_t queue_bytes)
    : max_viewers_(max_viewers),
      queue_capacity_(queue_capacity),
      queue_bytes_(queue_bytes) {}

std::shared_ptr<EventHub::Viewer> EventHub::Join() {
  std::lock_guard<std::mutex> lock(mutex_);
  viewers_.erase(std::remove_if(viewers_.begin(), viewers_.end(),
                                [](const std::weak_ptr<Viewer>& viewer) {
                                  return viewer.expired();
                                }),
                 viewers_.end());
  if (stopped_ || viewers_.size() >= max_viewers_) return nullptr;
  std::shared_ptr<Viewer> viewer(new Viewer(queue_capacity_, queue_bytes_));
  viewers_.push_back(viewer);
  return viewer;
}

void EventHub::Publish(const Event& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::weak_ptr<Viewer>& weak : viewers_) {
    const std::shared_ptr<Viewer> viewer = weak.lock();
    if (viewer == nullptr) continue;
    {
      std::lock_guard<std::mutex> viewer_lock(viewer->mutex_);
      if (!viewer->open_) continue;
      if (viewer->queue_.size() >= viewer->capacity_ ||
          viewer->bytes_ + event->size() > viewer->capacity_bytes_) {
        // Too far behind to catch up: dropped, never a queue that grows.
        viewer->open_ = false;
        viewer->queue_.clear();
        viewer->bytes_ = 0;
      } else {
        viewer->queue_.push_back(event);
        viewer->bytes_ += event->size();
      }
    }
    viewer->arrived_.notify_all();
  }
}

void EventHub::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopped_ = true;
  for (const std::weak_ptr<Viewer>& weak : viewers_) {
    if (const std::shared_ptr<Viewer> viewer = weak.lock()) {
      {
        std::lock_guard<std::mutex> viewer_lock(viewer->mutex_);
        viewer->open_ = false;
      }
      viewer->arrived_.notify_all();
    }
  }
}

}  // namespace ptz_sim
