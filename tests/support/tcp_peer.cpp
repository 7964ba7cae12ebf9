/*
 * Runs a loopback TCP listener that gives every client the same fixed treatment. Start binds the
 * socket, then launches a thread that accepts one connection at a time, hands it to Handle and
 * closes it. The destructor raises a flag which that thread checks between connections.
 */
#include "support/tcp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptz_test {
namespace {

// Waits, bounded, for the client to send something or hang up.
void AwaitClient(int fd, int timeout_ms) {
  pollfd poll_fd{fd, POLLIN, 0};
  if (poll(&poll_fd, 1, timeout_ms) > 0) {
    // Draining input matters because closing a socket with unread bytes can reset the connection
    // and lose the reply.
    char buffer[4096];
    (void)!read(fd, buffer, sizeof buffer);
  }
}

}  // namespace

TcpPeer::~TcpPeer() {
  stop_ = true;
  // Join before closing, so the thread never polls a closed descriptor; a client still being
  // awaited can delay this by about two seconds.
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) close(listen_fd_);
}

bool TcpPeer::Start(int port) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) !=
          0 ||
      listen(listen_fd_, 16) != 0) {
    error_ = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
             std::strerror(errno);
    return false;
  }
  // With port 0 the kernel picks the number, so read it back.
  socklen_t length = sizeof address;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread(&TcpPeer::Serve, this);
  return true;
}

void TcpPeer::Serve() {
  while (!stop_) {
    pollfd poll_fd{listen_fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long an idle loop takes to notice stop_.
    if (poll(&poll_fd, 1, 50) <= 0) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    Handle(fd);
    close(fd);
  }
}

void TcpPeer::Handle(int fd) {
  switch (behaviour_) {
    case TcpBehaviour::kCloseAtOnce:
      return;
    case TcpBehaviour::kGarbage: {
      static const char kGarbage[] =
          "\x17\x03\x03\x00\x05garbage\xff\xfe\r\n\r\n";
      (void)!write(fd, kGarbage, sizeof kGarbage - 1);
      AwaitClient(fd, 2000);
      return;
    }
    case TcpBehaviour::kHttp11: {
      AwaitClient(fd, 2000);
      static const char kResponse[] =
          "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\n"
          "Content-Length: 11\r\nConnection: close\r\n\r\nBad Request";
      (void)!write(fd, kResponse, sizeof kResponse - 1);
      return;
    }
  }
}

}  // namespace ptz_test
