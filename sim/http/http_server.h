// ptz-sim's HTTP listener: cpp-httplib on the loopback addresses, with a
// bound on the connections it serves at once and on the time and bytes a
// client may take. What it answers is the handler's. The only file that
// knows the library: everything else speaks HttpRequest and HttpResponse.
#ifndef SIM_HTTP_HTTP_SERVER_H_
#define SIM_HTTP_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http_types.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace ptz_sim {

class Pacer;

struct HttpLimits {
  // Connections served at once; more wait in the listen backlog.
  std::size_t max_connections = 32;
  // For a request to arrive, an answer to be taken, and a kept-alive
  // connection to send its next request.
  std::chrono::seconds read_timeout{2};
  std::chrono::seconds write_timeout{2};
  std::chrono::seconds keep_alive{2};
  std::size_t max_body_bytes = 64 * 1024;
  // What it sends, on average, at most: every answer's bytes and a fixed
  // cost per request. Clients that ask as fast as they can take processor
  // time of their own, on the same machine as the gRPC calls; paced, they
  // wait instead. A burst of that many bytes goes out at once.
  double pace_bytes_per_second = 8e6;
  std::size_t pace_burst_bytes = 4 << 20;
  std::size_t pace_bytes_per_request = 32 << 10;
};

class HttpServer {
 public:
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // `handler` answers every request, whatever its method and path.
  HttpServer(Handler handler, HttpLimits limits);
  ~HttpServer();  // Stop()s.

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:port and, where the host has IPv6, [::1]:port; port 0
  // picks one that is free on both. False, with the reason in *error, when
  // the port is taken or cannot be bound.
  bool Bind(int port, std::string* error);
  int port() const { return port_; }

  // Serves on threads of its own.
  void Start();
  // Stops accepting, and waits for the connections being served, each
  // bounded by the timeouts.
  void Stop();

 private:
  class Workers;
  class WorkerQueue;

  std::unique_ptr<httplib::Server> MakeServer();
  // Hands one request to the handler, in our types, and its answer back.
  void Serve(const httplib::Request& req, httplib::Response& res) const;

  const Handler handler_;
  const HttpLimits limits_;
  std::shared_ptr<Workers> workers_;
  std::unique_ptr<Pacer> pacer_;
  std::vector<std::unique_ptr<httplib::Server>> servers_;
  std::vector<std::thread> threads_;
  int port_ = 0;
};

}  // namespace ptz_sim

#endif  // SIM_HTTP_HTTP_SERVER_H_
