#include "frontend.h"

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

#include "log_writer.h"

namespace ptz_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;

// A listening socket on one loopback address; -1 with errno set on failure.
int ListenOn(const sockaddr* address, socklen_t length) {
  const int fd =
      socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // A restart may bind while old connections linger in TIME_WAIT; it never
  // lets two listeners share the port (SO_REUSEPORT would).
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (address->sa_family == AF_INET6) {
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  if (bind(fd, address, length) != 0 || listen(fd, 128) != 0) {
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

}  // namespace

Frontend::Frontend(std::chrono::milliseconds retry_after)
    : retry_after_(retry_after) {}

Frontend::~Frontend() {
  Stop();
  for (int fd : listen_fds_) close(fd);
}

bool Frontend::Bind(int port, std::string* error) {
  // With port 0 the IPv4 listener picks the port; should IPv6 have it taken,
  // pick again.
  for (int attempt = 0; attempt < 20; ++attempt) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd4 = ListenOn(reinterpret_cast<sockaddr*>(&v4), sizeof v4);
    if (fd4 < 0) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
               std::strerror(errno);
      return false;
    }
    const int chosen = PortOf(fd4);
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<std::uint16_t>(chosen));
    v6.sin6_addr = in6addr_loopback;
    const int fd6 = ListenOn(reinterpret_cast<sockaddr*>(&v6), sizeof v6);
    if (fd6 < 0 && errno == EADDRINUSE) {
      close(fd4);
      if (port == 0) continue;
      *error = "cannot listen on [::1]:" + std::to_string(port) + ": " +
               std::strerror(EADDRINUSE);
      return false;
    }
    // Any other IPv6 failure means the host has no IPv6 loopback.
    listen_fds_ = {fd4};
    if (fd6 >= 0) listen_fds_.push_back(fd6);
    port_ = chosen;
    return true;
  }
  *error = "cannot find a port that is free on both 127.0.0.1 and [::1]";
  return false;
}

void Frontend::Start(grpc::Server* server) {
  server_ = server;
  if (pipe2(wake_, O_CLOEXEC) != 0) return;
  thread_ = std::thread(&Frontend::Run, this);
}

void Frontend::Stop() {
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
    if (!backing_off) {
      for (int fd : listen_fds_) fds.push_back({fd, POLLIN, 0});
    }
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
