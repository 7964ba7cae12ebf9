#include "sim/clock/clock_share.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ptz_sim {

bool ClockShare::Start(const std::string& name, int fd, std::string* error) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (name.empty() || name.size() + 1 > sizeof address.sun_path) {
    *error = "--clock-socket: a name of 1 to " +
             std::to_string(sizeof address.sun_path - 1) + " bytes";
    return false;
  }
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  stop_ = eventfd(0, EFD_CLOEXEC);
  if (listener_ < 0 || stop_ < 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                  name.size())) != 0 ||
      listen(listener_, 64) != 0) {
    *error = "--clock-socket @" + name + ": " + std::strerror(errno);
    return false;
  }
  fd_ = fd;
  thread_ = std::thread([this] { Serve(); });
  return true;
}

void ClockShare::Stop() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    const ssize_t n = write(stop_, &one, sizeof one);
    (void)n;
    thread_.join();
  }
  for (int* fd : {&listener_, &stop_}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
}

void ClockShare::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) continue;
    // Only our own user's processes get the clock: under --shared-host the
    // name is reachable from the whole machine.
    ucred who{};
    socklen_t length = sizeof who;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &length) == 0 &&
        who.uid == geteuid()) {
      char byte = 0;
      iovec data{&byte, 1};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
      msghdr message{};
      message.msg_iov = &data;
      message.msg_iovlen = 1;
      message.msg_control = control;
      message.msg_controllen = sizeof control;
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(header), &fd_, sizeof fd_);
      // A peer that never reads cannot hold us: the send does not wait.
      sendmsg(peer, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close(peer);
  }
}

}  // namespace ptz_sim
