/*
 * Runs one libmicrohttpd daemon per listening socket and turns the library's callbacks into calls
 * of one handler. Bind() and Adopt() collect sockets, and Start() gives each a daemon. A request
 * passes through Access() several times: with its headers, with its body, then at its end, where
 * the handler is called and Queue() sends what it returns. Answers not known yet and streams with
 * nothing to send are suspended in set_aside_, whose ticker resumes them into Access() or Read().
 * The connection table follows each connection from accept to close.
 */
#include "sim/http/http_server.h"

#include <microhttpd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "sim/base/loopback.h"
#include "sim/base/text.h"
#include "sim/http/http_core.h"

namespace ptz_sim {
namespace {

// Connections shut down to make room that the library may hold at once,
// until it has closed them.
constexpr std::size_t kClosingRoom = 64;

// A parameter without "=" comes with a null value and is kept as an empty string, so that
// HasParam() still finds it.
MHD_Result AddField(void* cls, MHD_ValueKind, const char* key, size_t key_size,
                    const char* value, size_t value_size) {
  static_cast<HttpFields*>(cls)->emplace_back(
      std::string(key, key_size),
      value == nullptr ? std::string() : std::string(value, value_size));
  // MHD_NO would end the walk over the fields here.
  return MHD_YES;
}

}  // namespace

void YieldToCalls() {
  // One flag per thread: the system call is made once on each thread that serves, not at every
  // request.
  thread_local bool yielded = false;
  if (!yielded) setpriority(PRIO_PROCESS, gettid(), 19);
  yielded = true;
}

int ConnectionFd(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
  // With -1, Queue() leaves the send buffer alone and hang-ups are not looked for.
  return info == nullptr ? -1 : info->connect_fd;
}

// The handler runs on the daemons' threads, so with two listening sockets it can be called twice
// at once.
HttpServer::Core::Core(Handler handler, HttpLimits limits)
    : handler_(std::move(handler)),
      limits_(limits),
      connections_(limits.max_connections, limits.request_timeout) {}

MHD_Result HttpServer::Core::OnRequest(void* cls, MHD_Connection* connection,
                                       const char* url, const char* method,
                                       const char* /*version*/,
                                       const char* upload, size_t* upload_size,
                                       void** state) {
  // The Listener, not the Core, is passed here, because the token belongs to the socket the
  // request came in on.
  const auto* listener = static_cast<const Listener*>(cls);
  return listener->core->Access(connection, listener->token, url, method,
                                upload, upload_size, state);
}

void HttpServer::Core::OnCompleted(void* cls, MHD_Connection* connection,
                                   void** state, MHD_RequestTerminationCode) {
  // Unlike in the other callbacks, `cls` is the Core itself: StartDaemon() passes `this` with this
  // option.
  auto* core = static_cast<Core*>(cls);
  // Null when the request ended before Access() was called for it.
  auto* incoming = static_cast<Incoming*>(*state);
  // SetAside::Stop() waits for this count to reach zero; an answer not reported would make it wait
  // out its whole grace.
  if (incoming != nullptr && incoming->stop_answer) {
    core->set_aside_.StopAnswerSent();
  }
  delete incoming;
  *state = nullptr;
  // The next request's time starts now.
  core->Receiving(connection, true);
}

MHD_Result HttpServer::Core::OnAccept(void* cls, const sockaddr*, socklen_t) {
  auto* listener = static_cast<Listener*>(cls);
  return listener->core->connections_.Admit(listener->index) ? MHD_YES : MHD_NO;
}

void HttpServer::Core::OnConnection(void* cls, MHD_Connection* connection,
                                    void** socket_context,
                                    MHD_ConnectionNotificationCode code) {
  auto* listener = static_cast<Listener*>(cls);
  listener->core->Track(listener, connection, socket_context,
                        code == MHD_CONNECTION_NOTIFY_STARTED);
}

bool HttpServer::Core::StartDaemon(int listen_fd, const std::string& token,
                                   std::string* error) {
  // The library keeps this pointer while the daemon runs. Each Listener has its own allocation, so
  // it stays in place as the list grows.
  listeners_.push_back(std::make_unique<Listener>());
  Listener* listener = listeners_.back().get();
  listener->core = this;
  listener->token = token;
  listener->index = connections_.AddListener();
  // The library's own cap only backs ours up: room for the connections
  // shut down to make room, until the library has closed them.
  const auto library_cap =
      static_cast<unsigned int>(limits_.max_connections + kClosingRoom);
  // The cap is 320 with the default 256 connections. Without MHD_ALLOW_SUSPEND_RESUME, SetAside
  // could not suspend anything. The port is 0 because the listening socket given below takes its
  // place.
  MHD_Daemon* daemon = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL |
          MHD_ALLOW_SUSPEND_RESUME,
      0, &Core::OnAccept, listener, &Core::OnRequest, listener,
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

void HttpServer::Core::Track(Listener* listener, MHD_Connection* connection,
                             void** socket_context, bool started) {
  using Place = ConnectionTable::Place;
  // The connection's place in the table is kept in the library's per-socket context, where
  // Receiving() finds it again for every request on that connection.
  if (started) {
    *socket_context = new Place(
        connections_.Started(listener->index, ConnectionFd(connection)));
    return;
  }
  // The library closes the socket after this notice, not before: until
  // then, the table may still shut it down.
  auto* place = static_cast<Place*>(*socket_context);
  if (place == nullptr) return;
  connections_.Ended(listener->index, *place);
  delete place;
  *socket_context = nullptr;
}

// Tells the table whether a request is still arriving. Access() says false once it answers or has
// the whole request; OnCompleted() says true again for the next one.
void HttpServer::Core::Receiving(MHD_Connection* connection, bool receiving) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  if (info == nullptr || info->socket_context == nullptr) return;
  connections_.Receiving(
      *static_cast<ConnectionTable::Place*>(info->socket_context), receiving);
}

// `*state` tells the calls for one request apart: null at the first, which has only the headers,
// then the Incoming made there. Later calls bring body bytes, and one with `*upload_size` 0 marks
// the end.
MHD_Result HttpServer::Core::Access(MHD_Connection* connection,
                                    const std::string& token, const char* url,
                                    const char* method, const char* upload,
                                    size_t* upload_size, void** state) {
  auto* incoming = static_cast<Incoming*>(*state);
  // This must come first: a resumed request is already marked answered, so the test further down
  // would return without queueing anything and the client would never get its answer.
  if (incoming != nullptr && incoming->parked) {
    // Resumed: its answer is known, or its client has gone.
    HttpResponse ready;
    // MHD_NO makes the library close the connection.
    if (!set_aside_.TakeAnswer(incoming, &ready)) return MHD_NO;
    return Queue(connection, std::move(ready));
  }
  if (incoming == nullptr) {
    // The request line and headers are in: refusals that need no body
    // are answered now, before any of it is read.
    YieldToCalls();
    // Owned through `*state` until OnCompleted() deletes it.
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
    // The header checks come first, so a request that is both too long and without its token gets
    // 413, not 403.
    if (RefusedFromHeaders(req, limits_.max_body_bytes, &refusal) ||
        RefusedWithoutToken(req, token, &refusal, &incoming->set_cookie)) {
      // Any later call for this request now drops its bytes and never reaches the handler.
      incoming->answered = true;
      Receiving(connection, false);
      return Queue(connection, std::move(refusal));
    }
    // Without an answer queued, the library goes on to the body, and calls again even when there
    // is none.
    return MHD_YES;
  }
  if (*upload_size > 0) {
    // Counted as the bytes arrive, chunked or not. Past the bound they are
    // read and let go: the library takes no answer in the middle of a
    // body, so the 413 goes once it has ended.
    std::string& body = incoming->request.body;
    // With a bound of 65536, 60000 bytes held and 6000 arriving make 66000, which is too large;
    // exactly 65536 is still taken.
    if (!incoming->too_large &&
        body.size() + *upload_size > limits_.max_body_bytes) {
      // The flag, not the size, refuses the later pieces, since the body is empty again. Swapping
      // gives the memory back, which clear() need not do.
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
  // The request is whole, so the time its answer takes is not counted against request_timeout.
  Receiving(connection, false);
  if (incoming->too_large)
    return Queue(connection, BodyTooLarge(limits_.max_body_bytes));
  // This runs on the address's only thread: a handler that blocks holds up every connection there.
  // Long waits belong in `res.wait`.
  HttpResponse res = handler_(incoming->request);
  if (!incoming->set_cookie.empty()) {
    res.SetHeader("Set-Cookie", incoming->set_cookie);
  }
  if (res.wait) {
    // Once parked, `incoming` is shared with the ticker, so it is not touched again here. The
    // library calls Access() anew when the connection is resumed.
    if (set_aside_.Park(connection, incoming, std::move(res.wait))) {
      return MHD_YES;
    }
    // This 503 is not marked as a stop_answer, so OnCompleted() does not take it off a count it
    // was never added to.
    return Queue(connection, SetAside::Stopping());
  }
  return Queue(connection, std::move(res));
}

MHD_Result HttpServer::Core::Queue(MHD_Connection* connection,
                                   HttpResponse res) {
  MHD_Response* response = nullptr;
  const int fd = ConnectionFd(connection);
  // Linux doubles the size asked for, so 16 KiB gives a buffer of 32 KiB.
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
    // No response was made to own `out`, so OnFree() will not run for it.
    if (response == nullptr) delete out;
  } else {
    // Copied, because `res` is gone when this returns and the library sends later.
    response = MHD_create_response_from_buffer(res.body.size(), res.body.data(),
                                               MHD_RESPMEM_MUST_COPY);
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
  // Drops only this function's reference: a queued response lives until it is sent. If queueing
  // failed, this frees it, and a stream's Outgoing with it through OnFree().
  MHD_destroy_response(response);
  return queued;
}

ssize_t HttpServer::Core::OnRead(void* cls, uint64_t, char* buffer,
                                 size_t max) {
  auto* out = static_cast<Outgoing*>(cls);
  return out->core->Read(out, buffer, max);
}

void HttpServer::Core::OnFree(void* cls) { delete static_cast<Outgoing*>(cls); }

// The stream is asked for more only when the last chunk has gone out whole. A chunk of 50000 bytes
// read with `max` 32768 goes as 32768 and then 17232.
ssize_t HttpServer::Core::Read(Outgoing* out, char* buffer, size_t max) {
  if (out->sent == out->pending.size()) {
    out->pending.clear();
    out->sent = 0;
    if (out->gone) return MHD_CONTENT_READER_END_WITH_ERROR;
    // Reached with `ended` set when the stream's last call also gave bytes: those go first, and
    // this read closes the answer.
    if (out->ended || set_aside_.stopping()) {
      return MHD_CONTENT_READER_END_OF_STREAM;
    }
    out->ended = !out->stream(&out->pending);
    if (out->pending.empty()) {
      if (out->ended) return MHD_CONTENT_READER_END_OF_STREAM;
      // Nothing to send yet: set aside until the next tick, not polled.
      set_aside_.Suspend(out);
      // While suspended, the library does not read again until ResumeAll(). If a stop came first,
      // Suspend() did nothing, and the next read ends the stream at the test above.
      return 0;
    }
  }
  const std::size_t n = std::min(max, out->pending.size() - out->sent);
  std::memcpy(buffer, out->pending.data() + out->sent, n);
  out->sent += n;
  return static_cast<ssize_t>(n);
}

void HttpServer::Core::StartTicker() {
  // Runs on the ticker's thread about every 50 ms, so a late request may outlast its time by about
  // that much.
  set_aside_.Start([this] { connections_.CloseLate(); });
}

void HttpServer::Core::Stop() {
  // Before the daemons: their threads must still run to send the 503s, and no connection may be
  // suspended when they stop. A second Stop() finds nothing left to do.
  set_aside_.Stop();
  for (MHD_Daemon* daemon : daemons_) MHD_stop_daemon(daemon);
  daemons_.clear();
}

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : core_(std::make_unique<Core>(std::move(handler), limits)) {}

HttpServer::~HttpServer() {
  Stop();
  // Only sockets that Start() never handed to a daemon are still listed, so none is closed twice.
  for (int fd : listen_fds_) close(fd);
}

bool HttpServer::Bind(int port, std::string* error) {
  return BindLoopbackListeners(port, &listen_fds_, &port_, error);
}

bool HttpServer::Start(std::string* error) {
  while (!listen_fds_.empty()) {
    const int fd = listen_fds_.back();
    // Sockets from Bind() have no token here, and an empty one lets every request in.
    const auto token = tokens_.find(fd);
    if (!core_->StartDaemon(
            fd, token != tokens_.end() ? token->second : std::string(),
            error)) {
      // Daemons started before the failure keep serving until Stop().
      return false;
    }
    listen_fds_.pop_back();  // the daemon's now: it closes it as it stops
  }
  core_->StartTicker();
  return true;
}

void HttpServer::Wake() { core_->Wake(); }

void HttpServer::Stop() { core_->Stop(); }

}  // namespace ptz_sim
