#include "http_server.h"

#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "loopback.h"
#include "pacer.h"

namespace ptz_sim {
namespace {

// Serving HTTP yields the processors to the gRPC calls: clients that ask for
// the whole history as fast as they can must not slow the calls down. On
// Linux, nice applies to the calling thread alone.
void YieldToCalls() { setpriority(PRIO_PROCESS, gettid(), 19); }

// The reason phrase of a status the library answers by itself.
const char* Reason(int status) {
  switch (status) {
    case 400:
      // A POST or PUT without a body (curl -X POST with no -d) is the usual.
      return "Bad Request: the request could not be read; a POST or PUT "
             "needs a body, {} at least";
    case 404:
      return "Not Found";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 416:
      return "Range Not Satisfiable";
    default:
      return status >= 500 ? "Internal Server Error" : "Bad Request";
  }
}

}  // namespace

// The threads that serve connections, shared by the listeners on both
// addresses, so that the bound holds for the two together. A connection
// arriving while all are busy waits: the listener stops accepting, and
// further connections wait in the backlog.
class HttpServer::Workers {
 public:
  explicit Workers(std::size_t max) : max_(max) {}

  // Runs `job` on a worker, starting one while fewer than max exist; waits
  // while all are busy. False, with the job dropped, once shut down.
  bool Run(std::function<void()> job) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || taken_ < max_; });
    if (stopping_) return false;
    ++taken_;
    jobs_.push_back(std::move(job));
    if (threads_.size() < taken_) {
      threads_.emplace_back(&Workers::Work, this);
    } else {
      changed_.notify_all();
    }
    return true;
  }

  // Lets the queued jobs finish, and the workers with them.
  void Shutdown() {
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads) thread.join();
  }

 private:
  void Work() {
    YieldToCalls();
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      --taken_;
      changed_.notify_all();
    }
  }

  const std::size_t max_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  std::size_t taken_ = 0;  // jobs queued or running
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

// What each httplib::Server takes for its task queue, and deletes when it
// stops: a handle on the shared workers, which outlive it.
class HttpServer::WorkerQueue final : public httplib::TaskQueue {
 public:
  explicit WorkerQueue(std::shared_ptr<Workers> workers)
      : workers_(std::move(workers)) {}
  // Past the shutdown the connection is not served; the process is ending.
  void enqueue(std::function<void()> fn) override {
    workers_->Run(std::move(fn));
  }
  void shutdown() override {}

 private:
  const std::shared_ptr<Workers> workers_;
};

HttpServer::HttpServer(Handler handler, HttpLimits limits)
    : handler_(std::move(handler)),
      limits_(limits),
      workers_(std::make_shared<Workers>(limits.max_connections)),
      pacer_(std::make_unique<Pacer>(limits.pace_bytes_per_second,
                                     limits.pace_burst_bytes)) {}

HttpServer::~HttpServer() { Stop(); }

std::unique_ptr<httplib::Server> HttpServer::MakeServer() {
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [workers = workers_] {
    return new WorkerQueue(workers);
  };
  // SO_REUSEADDR alone: the library's default adds SO_REUSEPORT, which
  // would let a second ptz-sim share the port instead of being refused it.
  server->set_socket_options([](socket_t sock) {
    const int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  server->set_tcp_nodelay(true);
  server->set_read_timeout(limits_.read_timeout);
  server->set_write_timeout(limits_.write_timeout);
  server->set_keep_alive_timeout(limits_.keep_alive.count());
  server->set_payload_max_length(limits_.max_body_bytes);
  // Every request goes to the handler, which knows the paths and methods:
  // it answers 404 and 405 itself.
  const auto serve = [this](const httplib::Request& req,
                            httplib::Response& res) { Serve(req, res); };
  const char* const anything = ".*";
  server->Get(anything, serve);
  server->Post(anything, serve);
  server->Put(anything, serve);
  server->Delete(anything, serve);
  server->Patch(anything, serve);
  server->Options(anything, serve);
  // Paced after the answer is made, before it is sent.
  server->set_post_routing_handler([this](const httplib::Request&,
                                          httplib::Response& res) {
    pacer_->Pace(
        static_cast<double>(res.body.size() + limits_.pace_bytes_per_request));
  });
  // What the library refuses itself (a body too large, a request it cannot
  // read) gets a JSON body too.
  server->set_error_handler(httplib::Server::Handler(
      [](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
          res.set_content(
              std::string("{\"error\":\"") + Reason(res.status) + "\"}",
              "application/json");
        }
      }));
  return server;
}

void HttpServer::Serve(const httplib::Request& req,
                       httplib::Response& res) const {
  HttpRequest request;
  request.method = req.method;
  request.path = req.path;
  request.headers.assign(req.headers.begin(), req.headers.end());
  request.params.assign(req.params.begin(), req.params.end());
  request.body = req.body;
  HttpResponse response = handler_(request);
  res.status = response.status;
  for (const auto& [name, value] : response.headers) {
    res.set_header(name, value);
  }
  if (!response.stream) {
    res.set_content(std::move(response.body), response.content_type);
    return;
  }
  res.set_chunked_content_provider(
      response.content_type, [stream = std::move(response.stream)](
                                 std::size_t, httplib::DataSink& sink) {
        std::string chunk;
        if (!stream(&chunk)) {
          sink.done();  // the last chunk: the answer ends whole
          return true;
        }
        return chunk.empty() || sink.write(chunk.data(), chunk.size());
      });
}

bool HttpServer::Bind(int port, std::string* error) {
  const auto bind = [this](const char* address, int wanted) {
    std::unique_ptr<httplib::Server> server = MakeServer();
    const int bound = wanted == 0 ? server->bind_to_any_port(address)
                      : server->bind_to_port(address, wanted) ? wanted
                                                              : -1;
    if (bound <= 0) return -1;
    servers_.push_back(std::move(server));
    return bound;
  };
  const auto release = [this] { servers_.clear(); };
  return BindLoopbackPair(port, bind, release, &port_, error);
}

void HttpServer::Start() {
  for (const auto& server : servers_) {
    threads_.emplace_back([server = server.get()] {
      YieldToCalls();
      server->listen_after_bind();
    });
  }
  // Running before Start() returns, so that a Stop() right after finds
  // them running and can stop them.
  for (const auto& server : servers_) {
    for (int i = 0; i < 1000 && !server->is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

void HttpServer::Stop() {
  pacer_->Stop();
  for (const auto& server : servers_) server->stop();
  for (std::thread& thread : threads_) thread.join();
  threads_.clear();
  workers_->Shutdown();
}

}  // namespace ptz_sim
