/*
 * One thread polls the listening sockets together with the read end of a pipe, and takes
 * connections from each ready socket until none is waiting. Bind() must come before Start(), which
 * makes the pipe and the thread; Stop() writes to the pipe and joins. An accept error sets a retry
 * time, until which the loop watches the pipe alone.
 */
#include "sim/frontend/frontend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "sim/base/loopback.h"
#include "sim/log/log_writer.h"

namespace ptz_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

}  // namespace

Frontend::Frontend(std::chrono::milliseconds retry_after)
    : retry_after_(retry_after) {}

Frontend::~Frontend() { Close(); }

void Frontend::Close() {
  // The thread polls these descriptors, so it is joined before they are closed: a number closed
  // early could be reused and polled as if it were still a listener.
  Stop();
  for (int fd : listen_fds_) close(fd);
  listen_fds_.clear();
}

bool Frontend::Bind(int port, std::string* error) {
  return BindLoopbackListeners(port, &listen_fds_, &port_, error);
}

bool Frontend::Start(grpc::Server* server, std::string* error) {
  server_ = server;
  if (pipe2(wake_, O_CLOEXEC) != 0) {
    *error = std::string("cannot start accepting connections: ") +
             std::strerror(errno);
    return false;
  }
  thread_ = std::thread(&Frontend::Run, this);
  return true;
}

void Frontend::Stop() {
  // Never started or already stopped: a second Stop(), as from the destructor after Close(), must
  // not touch the closed pipe.
  if (!thread_.joinable()) return;
  (void)!write(wake_[1], "x", 1);
  thread_.join();
  close(wake_[0]);
  close(wake_[1]);
}

void Frontend::Run() {
  for (;;) {
    const SteadyClock::time_point now = SteadyClock::now();
    const bool backing_off = now < retry_at_;
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}};
    // A connection left waiting keeps its socket readable, so polling it during the wait would
    // return at once and spin.
    if (!backing_off) {
      for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    }
    // Rounded up: with 0.4 ms left, rounding down would give 0 and poll without pause until the
    // time came.
    const int timeout_ms =
        backing_off
            ? static_cast<int>(
                  std::chrono::ceil<std::chrono::milliseconds>(retry_at_ - now)
                      .count())
            : -1;
    if (poll(fds.data(), fds.size(), timeout_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents != 0) Accept(fds[i].fd);
    }
  }
}

void Frontend::Accept(int listen_fd) {
  // Ends on EAGAIN, so listen_fd must be non-blocking: otherwise accept4 would wait where the pipe
  // cannot wake it.
  for (;;) {
    // Non-blocking, as gRPC's own listener makes them: on a blocking socket
    // gRPC 1.51 stalls calls.
    const int fd =
        accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED || error == EPROTO) continue;
      // EMFILE and its kind, or anything else: back off and try again,
      // never give up on the port.
      if (!failing_) {
        SayOnStderr(std::string("ptz-sim: cannot accept a connection (") +
                    std::strerror(error) + "); trying again every " +
                    std::to_string(retry_after_.count()) + " ms");
        failing_ = true;
      }
      retry_at_ = SteadyClock::now() + retry_after_;
      return;
    }
    if (failing_) SayOnStderr("ptz-sim: accepting connections again");
    failing_ = false;
    // Replies go out as they are written: Nagle's algorithm would hold one
    // back until the client's delayed ACK, some 40 ms.
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    grpc::AddInsecureChannelFromFd(server_, fd);
  }
}

}  // namespace ptz_sim
