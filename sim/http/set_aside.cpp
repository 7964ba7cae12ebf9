#include "sim/http/set_aside.h"

#include <poll.h>

#include <utility>

namespace ptz_sim {
namespace {

// How often streams with nothing to send look again, and requests that
// have not come whole are checked for their time.
constexpr std::chrono::milliseconds kStreamTick{50};
// How long the stop lets its 503s to the waits go out.
constexpr std::chrono::milliseconds kStopAnswerGrace{500};

// Whether the client at the other end of `fd` has hung up: the library does
// not watch a connection it has set aside.
bool HungUp(int fd) {
  pollfd hung_up{fd, POLLRDHUP, 0};
  return fd >= 0 && poll(&hung_up, 1, 0) == 1 &&
         (hung_up.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

}  // namespace

HttpResponse SetAside::Stopping() {
  return ErrorAnswer(503, "ptz-sim is stopping");
}

void SetAside::Start(std::function<void()> on_tick) {
  ticker_ = std::thread(&SetAside::Tick, this, std::move(on_tick));
}

bool SetAside::Park(MHD_Connection* connection, Incoming* incoming,
                    HttpWait wait) {
  MutexLock lock(&mutex_);
  if (stopping_) return false;
  incoming->wait = std::move(wait);
  incoming->parked = true;
  MHD_suspend_connection(connection);
  parked_.push_back({connection, incoming, ConnectionFd(connection)});
  ++parked_count_;
  return true;
}

bool SetAside::TakeAnswer(Incoming* incoming, HttpResponse* ready) {
  // The ticker that resumed it handed these over under the lock.
  MutexLock lock(&mutex_);
  incoming->parked = false;
  incoming->wait = nullptr;
  if (incoming->gone) return false;
  *ready = std::move(incoming->ready);
  return true;
}

void SetAside::Suspend(SetAsideStream* out) {
  MutexLock lock(&mutex_);
  if (stopping_) return;
  MHD_suspend_connection(out->connection);
  suspended_.push_back(out);
}

bool SetAside::stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

void SetAside::Wake() {
  if (parked_count_ == 0) return;
  {
    MutexLock lock(&mutex_);
    if (woken_) return;  // the ticker has yet to look: it will see this too
    woken_ = true;
  }
  ticked_.SignalAll();
}

void SetAside::Stop() {
  {
    MutexLock lock(&mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ticked_.SignalAll();
  if (ticker_.joinable()) ticker_.join();
  AskParked(true);
  ResumeAll();
  MutexLock lock(&mutex_);
  const auto deadline = std::chrono::steady_clock::now() + kStopAnswerGrace;
  while (stop_answers_ > 0) {
    if (!stop_answered_.WaitUntil(&mutex_, deadline)) break;
  }
}

void SetAside::StopAnswerSent() {
  {
    MutexLock lock(&mutex_);
    --stop_answers_;
  }
  stop_answered_.SignalAll();
}

void SetAside::AskParked(bool look_for_hang_ups) {
  std::vector<Parked> asking;
  bool stopping = false;
  {
    MutexLock lock(&mutex_);
    asking.swap(parked_);
    stopping = stopping_;
  }
  std::vector<Parked> still;
  std::vector<MHD_Connection*> resume;
  std::size_t stop_answers = 0;
  for (Parked& parked : asking) {
    Incoming* incoming = parked.incoming;
    if (stopping) {
      incoming->ready = Stopping();
      incoming->stop_answer = true;
      ++stop_answers;
    } else if (look_for_hang_ups && HungUp(parked.fd)) {
      incoming->gone = true;
    } else if (!incoming->wait(&incoming->ready)) {
      still.push_back(parked);
      continue;
    }
    resume.push_back(parked.connection);
  }
  {
    MutexLock lock(&mutex_);
    parked_.insert(parked_.end(), still.begin(), still.end());
    parked_count_ -= resume.size();
    stop_answers_ += stop_answers;
  }
  for (MHD_Connection* connection : resume) {
    MHD_resume_connection(connection);
  }
}

void SetAside::ResumeAll() {
  std::vector<SetAsideStream*> resume;
  {
    MutexLock lock(&mutex_);
    resume.swap(suspended_);
  }
  for (SetAsideStream* out : resume) {
    if (HungUp(out->fd)) out->gone = true;
    MHD_resume_connection(out->connection);
  }
}

void SetAside::Tick(std::function<void()> on_tick) {
  YieldToCalls();  // what it asks and resumes is the HTTP side's work
  MutexLock lock(&mutex_);
  auto next_tick = std::chrono::steady_clock::now() + kStreamTick;
  while (!stopping_) {
    while (!stopping_ && !woken_ && ticked_.WaitUntil(&mutex_, next_tick)) {
    }
    if (stopping_) break;
    woken_ = false;
    const auto now = std::chrono::steady_clock::now();
    const bool tick = now >= next_tick;
    lock.Unlock();
    if (tick) {
      ResumeAll();
      on_tick();
      next_tick = now + kStreamTick;
    }
    AskParked(tick);
    lock.Lock();
  }
}

}  // namespace ptz_sim
