/*
 * Spreads each published event over the queues of the open viewers, from which each viewer's own
 * reader takes them with Next(). Publish() never waits for a reader: a viewer too far behind is
 * closed and its queue emptied. The hub holds only weak pointers, so a viewer goes when its reader
 * lets go of it, and Join() sweeps out the dead and closed ones. Where both locks are needed, the
 * hub's is taken first.
 */
#include "sim/control/event_hub.h"

#include <algorithm>
#include <utility>

namespace ptz_sim {

bool EventHub::Viewer::Next(Event* event, std::chrono::milliseconds wait) {
  MutexLock lock(&mutex_);
  // Fixed once before the loop, so a wake-up that brings no event does not start the wait afresh.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (queue_.empty() && open_) {
    if (!arrived_.WaitUntil(&mutex_, deadline)) break;
  }
  // Being closed counts before the queue: after Stop() events may still be queued, but they are no
  // longer handed out.
  if (!open_ || queue_.empty()) return false;
  *event = std::move(queue_.front());
  queue_.pop_front();
  // queued_at_ runs in step with queue_, one time per event, so its front is always the age of the
  // oldest one; both must be pushed and popped together.
  queued_at_.pop_front();
  bytes_ -= (*event)->size();
  return true;
}

// Wakes nobody itself: the caller signals arrived_ afterwards, or a reader in Next() would sleep
// on to its deadline.
void EventHub::Viewer::Drop() {
  open_ = false;
  queue_.clear();
  queued_at_.clear();
  bytes_ = 0;
}

bool EventHub::Viewer::open() const {
  MutexLock lock(&mutex_);
  return open_;
}

EventHub::EventHub(std::size_t max_viewers, std::size_t queue_capacity,
                   std::size_t queue_bytes, std::chrono::milliseconds max_lag,
                   Clock clock)
    : max_viewers_(max_viewers),
      queue_capacity_(queue_capacity),
      queue_bytes_(queue_bytes),
      max_lag_(max_lag),
      clock_(std::move(clock)) {}

std::shared_ptr<EventHub::Viewer> EventHub::Join() {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  viewers_.erase(std::remove_if(viewers_.begin(), viewers_.end(),
                                [this, now](const std::weak_ptr<Viewer>& weak) {
                                  // Declared before the viewer's lock, so the lock is released
                                  // before this pointer, which may be the last one, can destroy
                                  // the viewer and its mutex.
                                  const std::shared_ptr<Viewer> viewer =
                                      weak.lock();
                                  if (viewer == nullptr) return true;
                                  // One that has stopped taking its events
                                  // gives its place up.
                                  MutexLock viewer_lock(&viewer->mutex_);
                                  if (viewer->StalledAt(now, max_lag_)) {
                                    viewer->Drop();
                                    viewer->arrived_.SignalAll();
                                  }
                                  return !viewer->open_;
                                }),
                 viewers_.end());
  if (stopped_ || viewers_.size() >= max_viewers_) return nullptr;
  // The constructor is private to Viewer and its friend the hub, so std::make_shared could not
  // call it.
  std::shared_ptr<Viewer> viewer(new Viewer(queue_capacity_, queue_bytes_));
  viewers_.push_back(viewer);
  return viewer;
}

void EventHub::Publish(const Event& event) {
  MutexLock lock(&mutex_);
  const auto now = clock_();
  for (const std::weak_ptr<Viewer>& weak : viewers_) {
    const std::shared_ptr<Viewer> viewer = weak.lock();
    if (viewer == nullptr) continue;
    {
      MutexLock viewer_lock(&viewer->mutex_);
      if (!viewer->open_) continue;
      // Reaching the byte bound exactly is allowed: with a bound of 100 and 90 queued, an event of
      // 10 fits and one of 11 drops the viewer. An event larger than the whole bound drops even a
      // viewer with an empty queue.
      if (viewer->StalledAt(now, max_lag_) ||
          viewer->queue_.size() >= viewer->capacity_ ||
          viewer->bytes_ + event->size() > viewer->capacity_bytes_) {
        // Too far behind to catch up: dropped, never a queue that grows.
        viewer->Drop();
      } else {
        viewer->queue_.push_back(event);
        viewer->queued_at_.push_back(now);
        viewer->bytes_ += event->size();
      }
    }
    viewer->arrived_.SignalAll();
  }
}

void EventHub::Stop() {
  MutexLock lock(&mutex_);
  // Set under the same lock Join() takes, so no viewer can slip in between this and the loop and
  // stay open.
  stopped_ = true;
  for (const std::weak_ptr<Viewer>& weak : viewers_) {
    if (const std::shared_ptr<Viewer> viewer = weak.lock()) {
      {
        MutexLock viewer_lock(&viewer->mutex_);
        viewer->open_ = false;
      }
      viewer->arrived_.SignalAll();
    }
  }
}

}  // namespace ptz_sim
