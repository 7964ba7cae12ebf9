// ptz-sim's HTTP listener: libmicrohttpd on the loopback addresses, one
// event-driven thread per address, so that no client holds a thread: a
// slow, silent or stalled one costs a descriptor and a little memory, and
// everyone else is served meanwhile. Every size is bounded as it arrives.
// What it answers is the handler's. Its files (http_server.cpp,
// set_aside.cpp, http_core.h) are the only ones that know the library:
// everything else speaks HttpRequest and HttpResponse.
#ifndef SIM_HTTP_HTTP_SERVER_H_
#define SIM_HTTP_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/http/http_types.h"

namespace ptz_sim {

struct HttpLimits {
  // Connections held at once, per address. One more makes room by closing
  // the connection that has been sending its request longest, or, when
  // every connection has sent its request, is closed as it comes.
  std::size_t max_connections = 256;
  // A request, head and body, must arrive whole within this of its first
  // byte (of the connection, or of the end of its last answer), however it
  // trickles; or its connection is closed.
  std::chrono::milliseconds request_timeout{10000};
  // A connection's memory: the request line and headers must fit in it,
  // or the request is refused (431) before any of it reaches a handler.
  std::size_t connection_memory = 32 * 1024;
  // A connection that sends and takes nothing for this long is closed.
  std::chrono::seconds idle_timeout{10};
  // A body over this is refused (413) as the bytes arrive, chunked or not.
  std::size_t max_body_bytes = 64 * 1024;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // `handler` answers every request, whatever its method and path.
  HttpServer(Handler handler, HttpLimits limits);
  ~HttpServer();  // Stop()s and closes the listening sockets.

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port and, where the host has IPv6, [::1]:port; port 0
  // picks one that is free on both. False, with the reason in *error, when
  // the port is taken or cannot be bound.
  bool Bind(int port, std::string* error);
  int port() const { return port_; }
  // After Bind(): also serves `fd`, a listening socket made elsewhere (an
  // inherited one, on another network), which it then owns. With a
  // `token`, its requests must carry it (RefusedWithoutToken).
  void Adopt(int fd, const std::string& token = "") {
    listen_fds_.push_back(fd);
    if (!token.empty()) tokens_[fd] = token;
  }

  // Serves, on a thread per address. False, with the reason in *error,
  // when it cannot.
  bool Start(std::string* error);
  // Asks every answer that waits (HttpResponse::wait) again now, rather
  // than at the next tick: something it may be waiting for has happened.
  // Never waits; cheap when nobody waits.
  void Wake();
  // Ends every stream, answers every wait 503 (given a moment to go out),
  // and closes every connection.
  void Stop();

 private:
  class Core;  // what the library's callbacks reach

  std::unique_ptr<Core> core_;
  std::vector<int> listen_fds_;
  std::map<int, std::string> tokens_;  // by listening socket
  int port_ = 0;
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_HTTP_SERVER_H_
