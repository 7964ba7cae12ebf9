/*
 * Opens listening TCP sockets on the loopback addresses so that one port number serves both IPv4
 * and IPv6. BindLoopbackListeners() supplies the bind and release steps, which share the caller's
 * descriptor list, and BindLoopbackPair() decides when to run them, retry or give up. A failed
 * call leaves that list empty; after a successful one the caller has the descriptors to close.
 */
#include "sim/base/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace ptz_sim {

int ListenOnLoopback(const char* address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  // A colon occurs only in IPv6 text, so it picks the address family.
  const bool v6 = std::strchr(address, ':') != nullptr;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, address, &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, address, &in4->sin_addr);
    length = sizeof *in4;
  }
  const int fd =
      socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  // A restart may bind while old connections linger in TIME_WAIT; it never
  // lets two listeners share the port (SO_REUSEPORT would).
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      listen(fd, 128) != 0) {
    // close() may overwrite errno, and callers read it for the reason bind() or listen() failed.
    const int error = errno;
    close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  // Both families keep the port in the same place.
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

bool BindLoopbackPair(int port, const BindListener& bind,
                      const std::function<void()>& release, int* bound,
                      std::string* error) {
  // Only port 0 comes round again: each pass lets the system pick another port, up to 20 times. A
  // fixed port gets one pass.
  for (int attempt = 0; attempt < 20; ++attempt) {
    errno = 0;
    const int chosen = bind("127.0.0.1", port);
    if (chosen <= 0) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
               std::strerror(errno);
      release();
      return false;
    }
    // Cleared so that an EADDRINUSE left by an earlier call cannot pass for this bind's own
    // failure.
    errno = 0;
    if (bind("::1", chosen) < 0 && errno == EADDRINUSE) {
      release();
      if (port == 0) continue;
      *error = "cannot listen on [::1]:" + std::to_string(port) + ": " +
               std::strerror(EADDRINUSE);
      return false;
    }
    // Any other IPv6 failure means the host has no IPv6 loopback.
    *bound = chosen;
    return true;
  }
  *error = "cannot find a port that is free on both 127.0.0.1 and [::1]";
  return false;
}

bool BindLoopbackListeners(int port, std::vector<int>* fds, int* bound,
                           std::string* error) {
  // Emptying the list after closing means a second release cannot close a descriptor number that
  // has since been reused.
  const auto release = [fds] {
    for (int fd : *fds) close(fd);
    fds->clear();
  };
  release();
  const auto bind = [fds](const char* address, int wanted) {
    const int fd = ListenOnLoopback(address, wanted);
    if (fd < 0) return -1;
    // Recorded at once, so release() can close this socket if the other address fails.
    fds->push_back(fd);
    return PortOf(fd);
  };
  return BindLoopbackPair(port, bind, release, bound, error);
}

}  // namespace ptz_sim
