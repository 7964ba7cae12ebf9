#include "http_server.h"

#include <microhttpd.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "loopback.h"
#include "text.h"

namespace ptz_sim {
namespace {

// How often streams with nothing to send look again, and requests that
// have not come whole are checked for their time.
constexpr std::chrono::milliseconds kStreamTick{50};
// Connections shut down to make room that the library may hold at once,
// until it has closed them.
constexpr std::size_t kClosingRoom = 64;
// How long the stop lets its 503s to the waits go out.
constexpr std::chrono::milliseconds kStopAnswerGrace{500};

// Serving HTTP yields the processors to the gRPC calls: clients that ask
// for the whole history as fast as they can must not slow the calls down.
// On Linux, nice applies to the calling thread alone.
void YieldToCalls() {
  thread_local bool yielded = false;
  if (!yielded) setpriority(PRIO_PROCESS, gettid(), 19);
  yielded = true;
}

MHD_Result AddField(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                    const char* value, size_t value_size) {
  static_cast<HttpFields*>(cls)->emplace_back(
      std::string(key, key_size),
      value == nullptr ? std::string() : std::string(value, value_size));
  return MHD_YES;
}

// A request on its way in, between the library's calls.
struct Incoming {
  HttpRequest request;
  bool answered = false;   // refused early: the rest of it is not read
  bool too_large = false;  // its body passed the bound as it arrived
  // Set aside until its answer is known (HttpResponse::wait).
  HttpWait wait;
  bool parked = false;
  bool gone = false;  // its client hung up meanwhile
  bool stop_answer = false;  // answered 503 by the stop, which waits for it
  HttpResponse ready;
};

// Whether the client at the other end of `fd` has hung up: the library does
// not watch a connection it has set aside.
bool HungUp(int fd) {
  pollfd hung_up{fd, POLLRDHUP, 0};
  return fd >= 0 && poll(&hung_up, 1, 0) == 1 &&
         (hung_up.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  return info == nullptr ? -1 : info->connect_fd;
}

}  // namespace

class HttpServer::Core {
 public:
  Core(Handler handler, HttpLimits limits)
      : handler_(std::move(handler)), limits_(limits) {}

  // A connection of one listener, from the library's start to its close
  // notices; its place in the list is the library's socket context.
  struct Connection {
    int fd = -1;
    // Sending its request since then: no handler has had it yet.
    bool receiving = true;
    std::chrono::steady_clock::time_point since;
    bool closing = false;  // shut down by us; the library closes it next
  };
  // One address's daemon and the connections it holds.
  struct Listener {
    Core* core = nullptr;
    std::list<Connection> connections;  // under connections_mutex_
  };

  // A streamed answer on its way out.
  struct Outgoing {
    Core* core = nullptr;
    MHD_Connection* connection = nullptr;
    int fd = -1;
    // The client hung up while the stream was set aside, which the library
    // does not watch for: the next read ends it.
    std::atomic<bool> gone{false};
    HttpStream stream;
    std::string pending;
    std::size_t sent = 0;
    bool ended = false;
  };

  static MHD_Result OnRequest(void* cls, MHD_Connection* connection,
                              const char* url, const char* method,
                              const char* /*version*/, const char* upload,
                              size_t* upload_size, void** state) {
    return static_cast<Core*>(cls)->Access(connection, url, method, upload,
                                           upload_size, state);
  }

  static void OnCompleted(void* cls, MHD_Connection* connection, void** state,
                          MHD_RequestTerminationCode) {
    auto* core = static_cast<Core*>(cls);
    auto* incoming = static_cast<Incoming*>(*state);
    if (incoming != nullptr && incoming->stop_answer) core->StopAnswerSent();
    delete incoming;
    *state = nullptr;
    // The next request's time starts now.
    core->Receiving(connection, true);
  }

  // Past the cap, a new connection makes room or is closed as it comes:
  // the library itself would stop accepting, and leave the newcomer (and
  // everyone after it) waiting unanswered.
  static MHD_Result OnAccept(void* cls, const sockaddr*, socklen_t) {
    auto* listener = static_cast<Listener*>(cls);
    return listener->core->Admit(listener) ? MHD_YES : MHD_NO;
  }

  static void OnConnection(void* cls, MHD_Connection* connection,
                           void** socket_context,
                           MHD_ConnectionNotificationCode code) {
    auto* listener = static_cast<Listener*>(cls);
    listener->core->Track(listener, connection, socket_context,
                          code == MHD_CONNECTION_NOTIFY_STARTED);
  }

  static ssize_t OnRead(void* cls, uint64_t, char* buffer, size_t max) {
    auto* out = static_cast<Outgoing*>(cls);
    return out->core->Read(out, buffer, max);
  }

  static void OnFree(void* cls) { delete static_cast<Outgoing*>(cls); }

  bool StartDaemon(int listen_fd, std::string* error) {
    listeners_.push_back(std::make_unique<Listener>());
    Listener* listener = listeners_.back().get();
    listener->core = this;
    // The library's own cap only backs ours up: room for the connections
    // shut down to make room, until the library has closed them.
    const auto library_cap =
        static_cast<unsigned int>(limits_.max_connections + kClosingRoom);
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
            MHD_ALLOW_SUSPEND_RESUME,
        0, &Core::OnAccept, listener, &Core::OnRequest, this,
        MHD_OPTION_LISTEN_SOCKET, listen_fd, MHD_OPTION_CONNECTION_LIMIT,
        library_cap, MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        limits_.connection_memory, MHD_OPTION_CONNECTION_TIMEOUT,
        static_cast<unsigned int>(limits_.idle_timeout.count()),
        MHD_OPTION_NOTIFY_COMPLETED, &Core::OnCompleted, this,
        MHD_OPTION_NOTIFY_CONNECTION, &Core::OnConnection, listener,
        MHD_OPTION_END);
    if (daemon == nullptr) {
      *error = "cannot serve HTTP on the control plane's port";
      return false;
    }
    daemons_.push_back(daemon);
    return true;
  }

  void StartTicker() { ticker_ = std::thread(&Core::Tick, this); }

  void Wake() {
    if (parked_count_ == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (woken_) return;  // the ticker has yet to look: it will see this too
      woken_ = true;
    }
    ticked_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ticked_.notify_all();
    if (ticker_.joinable()) ticker_.join();
    // The library must not stop with connections suspended. The waits are
    // answered 503, and given a moment to go out before every connection
    // is closed.
    AskParked();
    ResumeAll();
    {
      std::unique_lock<std::mutex> lock(mutex_);
      stop_answered_.wait_for(lock, kStopAnswerGrace,
                              [this] { return stop_answers_ == 0; });
    }
    for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
    daemons_.clear();
  }

  void StopAnswerSent() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --stop_answers_;
    }
    stop_answered_.notify_all();
  }

  // Whether a new connection on `listener` may come in: below the cap, or
  // once the one that has been sending its request longest makes room.
  bool Admit(Listener* listener) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    std::size_t held = 0;
    Connection* oldest = nullptr;
    for (Connection& c : listener->connections) {
      if (c.closing) continue;
      ++held;
      if (c.receiving && (oldest == nullptr || c.since < oldest->since)) {
        oldest = &c;
      }
    }
    if (held < limits_.max_connections) return true;
    if (oldest == nullptr) return false;
    Close(oldest);
    return true;
  }

  void Track(Listener* listener, MHD_Connection* connection,
             void** socket_context, bool started) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    if (started) {
      Connection c;
      c.fd = ConnectionFd(connection);
      c.since = std::chrono::steady_clock::now();
      listener->connections.push_back(c);
      *socket_context = new std::list<Connection>::iterator(
          std::prev(listener->connections.end()));
      return;
    }
    // The library closes the socket after this notice, not before: until
    // then, Close() may still shut it down.
    auto* it = static_cast<std::list<Connection>::iterator*>(*socket_context);
    if (it == nullptr) return;
    listener->connections.erase(*it);
    delete it;
    *socket_context = nullptr;
  }

  // Marks `connection` as sending a request (from now), or as having sent
  // it whole.
  void Receiving(MHD_Connection* connection, bool receiving) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info == nullptr || info->socket_context == nullptr) return;
    auto* it =
        static_cast<std::list<Connection>::iterator*>(info->socket_context);
    std::lock_guard<std::mutex> lock(connections_mutex_);
    (*it)->receiving = receiving;
    if (receiving) (*it)->since = std::chrono::steady_clock::now();
  }

  // Closes every connection whose request has not come whole in time.
  void CloseLate(std::chrono::steady_clock::time_point now) {
    std::lock_guard<std::mutex> lock(connections_mutex_);
    for (const auto& listener : listeners_) {
      for (Connection& c : listener->connections) {
        if (!c.closing && c.receiving &&
            now - c.since >= limits_.request_timeout) {
          Close(&c);
        }
      }
    }
  }

 private:
  MHD_Result Access(MHD_Connection* connection, const char* url,
                    const char* method, const char* upload, size_t* upload_size,
                    void** state) {
    auto* incoming = static_cast<Incoming*>(*state);
    if (incoming != nullptr && incoming->parked) {
      // Resumed: its answer is known, or its client has gone. The ticker
      // that set them handed them over under mutex_.
      HttpResponse ready;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        incoming->parked = false;
        incoming->wait = nullptr;
        if (incoming->gone) return MHD_NO;
        ready = std::move(incoming->ready);
      }
      return Queue(connection, std::move(ready));
    }
    if (incoming == nullptr) {
      // The request line and headers are in: refusals that need no body
      // are answered now, before any of it is read.
      YieldToCalls();
      incoming = new Incoming;
      *state = incoming;
      HttpRequest& req = incoming->request;
      req.method = method;
      req.path = url;
      MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &AddField,
                                  &req.headers);
      MHD_get_connection_values_n(connection, MHD_GET_ARGUMENT_KIND, &AddField,
                                  &req.params);
      HttpResponse refusal;
      if (RefusedFromHeaders(req, limits_.max_body_bytes, &refusal)) {
        incoming->answered = true;
        Receiving(connection, false);
        return Queue(connection, std::move(refusal));
      }
      return MHD_YES;
    }
    if (*upload_size > 0) {
      // Counted as the bytes arrive, chunked or not. Past the bound they are
      // read and let go: the library takes no answer in the middle of a
      // body, so the 413 goes once it has ended.
      std::string& body = incoming->request.body;
      if (!incoming->too_large &&
          body.size() + *upload_size > limits_.max_body_bytes) {
        incoming->too_large = true;
        std::string().swap(body);
      }
      if (!incoming->too_large && !incoming->answered) {
        body.append(upload, *upload_size);
      }
      *upload_size = 0;
      return MHD_YES;
    }
    if (incoming->answered) return MHD_YES;
    incoming->answered = true;
    Receiving(connection, false);
    if (incoming->too_large)
      return Queue(connection, BodyTooLarge(limits_.max_body_bytes));
    HttpResponse res = handler_(incoming->request);
    if (res.wait) return Park(connection, incoming, std::move(res.wait));
    return Queue(connection, std::move(res));
  }

  // Sets the request aside, unanswered, until its wait gives the answer.
  MHD_Result Park(MHD_Connection* connection, Incoming* incoming,
                  HttpWait wait) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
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

  static HttpResponse Stopping() {
    return ErrorAnswer(503, "ptz-sim is stopping");
  }

  // Asks each request set aside for its answer, and resumes those that have
  // one (or, where `look_for_hang_ups`, whose client has gone: a system
  // call each, so on the ticks, not on every call's wake); when stopping,
  // every one of them. The waits are asked outside the lock, so that
  // Wake() never waits for them.
  void AskParked(bool look_for_hang_ups = true) {
    std::vector<Parked> asking;
    bool stopping = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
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
      std::lock_guard<std::mutex> lock(mutex_);
      parked_.insert(parked_.end(), still.begin(), still.end());
      parked_count_ -= resume.size();
      stop_answers_ += stop_answers;
    }
    for (MHD_Connection* connection : resume) {
      MHD_resume_connection(connection);
    }
  }

  MHD_Result Queue(MHD_Connection* connection, HttpResponse res) {
    MHD_Response* response = nullptr;
    const int fd = ConnectionFd(connection);
    if (res.live && fd >= 0) {
      const int buffer = 16 * 1024;
      setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    }
    if (res.stream) {
      auto* out = new Outgoing;
      out->core = this;
      out->connection = connection;
      out->fd = fd;
      out->stream = std::move(res.stream);
      response = MHD_create_response_from_callback(
          MHD_SIZE_UNKNOWN, 32 * 1024, &Core::OnRead, out, &Core::OnFree);
      if (response == nullptr) delete out;
    } else {
      response = MHD_create_response_from_buffer(
          res.body.size(), res.body.data(), MHD_RESPMEM_MUST_COPY);
    }
    if (response == nullptr) return MHD_NO;
    for (const auto& [name, value] : res.headers) {
      MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    if (!res.content_type.empty()) {
      MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                              res.content_type.c_str());
    }
    const MHD_Result queued = MHD_queue_response(
        connection, static_cast<unsigned int>(res.status), response);
    MHD_destroy_response(response);
    return queued;
  }

  ssize_t Read(Outgoing* out, char* buffer, size_t max) {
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

  bool stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
  }

  void Suspend(Outgoing* out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;  // the next read ends the stream
    MHD_suspend_connection(out->connection);
    suspended_.push_back(out);
  }

  // Connections stay suspended until resumed here: the library frees none
  // (nor their streams) meanwhile. One whose client has hung up is marked,
  // so that its place (a viewer's, say) is given up now, not at the next
  // write that fails.
  void ResumeAll() {
    std::vector<Outgoing*> resume;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      resume.swap(suspended_);
    }
    for (Outgoing* out : resume) {
      if (HungUp(out->fd)) out->gone = true;
      MHD_resume_connection(out->connection);
    }
  }

  // Every tick, streams are resumed and waits asked; when woken between
  // ticks, only the waits.
  void Tick() {
    YieldToCalls();  // what it asks and resumes is the HTTP side's work
    std::unique_lock<std::mutex> lock(mutex_);
    auto next_tick = std::chrono::steady_clock::now() + kStreamTick;
    while (!stopping_) {
      ticked_.wait_until(lock, next_tick,
                         [this] { return stopping_ || woken_; });
      if (stopping_) break;
      woken_ = false;
      const auto now = std::chrono::steady_clock::now();
      const bool tick = now >= next_tick;
      lock.unlock();
      if (tick) {
        ResumeAll();
        CloseLate(now);
        next_tick = now + kStreamTick;
      }
      AskParked(tick);
      lock.lock();
    }
  }

  struct Parked {
    MHD_Connection* connection;
    Incoming* incoming;
    int fd;
  };

  // Shuts a connection down; the library sees its end and closes it.
  // Under connections_mutex_, so the socket is still the connection's.
  static void Close(Connection* c) {
    shutdown(c->fd, SHUT_RDWR);
    c->closing = true;
  }

  const Handler handler_;
  const HttpLimits limits_;
  std::vector<MHD_Daemon*> daemons_;
  std::vector<std::unique_ptr<Listener>> listeners_;  // set before serving
  std::thread ticker_;
  // Guards every listener's connections.
  std::mutex connections_mutex_;
  // Guards what follows but the count; the library's calls and the ticker
  // take it briefly, never while asking a wait or a stream.
  std::mutex mutex_;
  std::condition_variable ticked_;
  std::condition_variable stop_answered_;
  std::vector<Outgoing*> suspended_;
  std::vector<Parked> parked_;
  std::atomic<std::size_t> parked_count_{0};
  std::size_t stop_answers_ = 0;  // 503s of the stop not sent yet
  bool woken_ = false;
  bool stopping_ = false;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : core_(std::make_unique<Core>(std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  Stop();
  for (int fd : listen_fds_) close(fd);
}

bool HttpServer::Bind(int port, std::string* error) {
  return BindLoopbackListeners(port, &listen_fds_, &port_, error);
}

bool HttpServer::Start(std::string* error) {
  while (!listen_fds_.empty()) {
    if (!core_->StartDaemon(listen_fds_.back(), error)) return false;
    listen_fds_.pop_back();  // the daemon's now: it closes it as it stops
  }
  core_->StartTicker();
  return true;
}

void HttpServer::Wake() { core_->Wake(); }

void HttpServer::Stop() { core_->Stop(); }

}  // namespace ptz_sim
