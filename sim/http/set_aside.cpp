// The waits and streams HttpServer sets aside: a wait's request until its
// answer is known, a stream until it has more to send. The library does
// not watch them meanwhile, so the ticker asks them again (and looks for
// clients that hung up), and Wake() asks the waits at once.
#include <poll.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/http/http_core.h"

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

ssize_t HttpServer::Core::OnRead(void* cls, uint64_t, char* buffer,
                                 size_t max) {
  auto* out = static_cast<Outgoing*>(cls);
  return out->core->Read(out, buffer, max);
}

void HttpServer::Core::OnFree(void* cls) { delete static_cast<Outgoing*>(cls); }

void HttpServer::Core::StartTicker() {
  ticker_ = std::thread(&Core::Tick, this);
}

void HttpServer::Core::Wake() {
  if (parked_count_ == 0) return;
  {
    MutexLock lock(&mutex_);
    if (woken_) return;  // the ticker has yet to look: it will see this too
    woken_ = true;
  }
  ticked_.SignalAll();
}

void HttpServer::Core::Stop() {
  {
    MutexLock lock(&mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  ticked_.SignalAll();
  if (ticker_.joinable()) ticker_.join();
  // The library must not stop with connections suspended. The waits are
  // answered 503, and given a moment to go out before every connection
  // is closed.
  AskParked();
  ResumeAll();
  {
    MutexLock lock(&mutex_);
    const auto deadline = std::chrono::steady_clock::now() + kStopAnswerGrace;
    while (stop_answers_ > 0) {
      if (!stop_answered_.WaitUntil(&mutex_, deadline)) break;
    }
  }
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
}

void HttpServer::Core::StopAnswerSent() {
  {
    MutexLock lock(&mutex_);
    --stop_answers_;
  }
  stop_answered_.SignalAll();
}

MHD_Result HttpServer::Core::Park(MHD_Connection* connection,
                                  Incoming* incoming, HttpWait wait) {
  {
    MutexLock lock(&mutex_);
    if (!stopping_) {
      incoming->wait = std::move(wait);
      incoming->parked = true;
      MHD_suspend_connection(connection);
      parked_.push_back({connection, incoming, ConnectionFd(connection)});
      ++parked_count_;
      return MHD_YES;
    }
  }
  return Queue(connection, Stopping());
}

HttpResponse HttpServer::Core::Stopping() {
  return ErrorAnswer(503, "ptz-sim is stopping");
}

void HttpServer::Core::AskParked(bool look_for_hang_ups) {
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

ssize_t HttpServer::Core::Read(Outgoing* out, char* buffer, size_t max) {
  if (out->sent == out->pending.size()) {
    out->pending.clear();
    out->sent = 0;
    if (out->gone) return MHD_CONTENT_READER_END_WITH_ERROR;
    if (out->ended || stopping()) return MHD_CONTENT_READER_END_OF_STREAM;
    out->ended = !out->stream(&out->pending);
    if (out->pending.empty()) {
      if (out->ended) return MHD_CONTENT_READER_END_OF_STREAM;
      // Nothing to send yet: set aside until the next tick, not polled.
      Suspend(out);
      return 0;
    }
  }
  const std::size_t n = std::min(max, out->pending.size() - out->sent);
  std::memcpy(buffer, out->pending.data() + out->sent, n);
  out->sent += n;
  return static_cast<ssize_t>(n);
}

bool HttpServer::Core::stopping() {
  MutexLock lock(&mutex_);
  return stopping_;
}

void HttpServer::Core::Suspend(Outgoing* out) {
  MutexLock lock(&mutex_);
  if (stopping_) return;  // the next read ends the stream
  MHD_suspend_connection(out->connection);
  suspended_.push_back(out);
}

void HttpServer::Core::ResumeAll() {
  std::vector<Outgoing*> resume;
  {
    MutexLock lock(&mutex_);
    resume.swap(suspended_);
  }
  for (Outgoing* out : resume) {
    if (HungUp(out->fd)) out->gone = true;
    MHD_resume_connection(out->connection);
  }
}

void HttpServer::Core::Tick() {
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
      connections_.CloseLate();
      next_tick = now + kStreamTick;
    }
    AskParked(tick);
    lock.Lock();
  }
}

}  // namespace ptz_sim
