/*
 * Listens on a socket from a thread of its own and answers connections one at a time, with a
 * message carrying a descriptor or with a bare close. Start() opens the descriptors before the
 * thread that polls them, and Stop() ends that thread before closing them. Handing() can be asked
 * meanwhile: it looks at a flag Serve() sets and at the queue of connections.
 */
#include "sim/clock/clock_share.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sim/clock/descriptor_message.h"

namespace ptz_sim {

bool ClockShare::Start(const std::string& name, int fd, std::string* error) {
  sockaddr_un address;
  const socklen_t address_length = AbstractAddress(name, &address);
  if (address_length == 0) {
    *error = "--clock-socket: a name of 1 to " +
             std::to_string(kMaxAbstractName) + " bytes";
    return false;
  }
  listener_ = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  stop_ = eventfd(0, EFD_CLOEXEC);
  // A failure leaves what was opened to Stop(), which the destructor also calls.
  if (listener_ < 0 || stop_ < 0 ||
      bind(listener_, reinterpret_cast<const sockaddr*>(&address),
           address_length) != 0 ||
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
    // An eventfd takes eight bytes; Serve() never reads them, so the descriptor stays readable
    // until the thread sees it.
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

bool ClockShare::Handing() const {
  if (handing_.load()) return true;
  // A timeout of zero only looks: the connection stays queued for Serve() to accept.
  pollfd waiting{listener_, POLLIN, 0};
  return listener_ >= 0 && poll(&waiting, 1, 0) > 0;
}

void ClockShare::Serve() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
    // An interrupted poll leaves both revents zero, so the loop goes round again.
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if (fds[0].revents == 0) continue;
    // Set before the connection leaves the queue Handing() also looks at.
    handing_.store(true);
    const int peer = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (peer < 0) {
      handing_.store(false);
      continue;
    }
    // Only our own user's processes get the clock: under --shared-host the
    // name is reachable from the whole machine.
    ucred who{};
    socklen_t length = sizeof who;
    if (getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &who, &length) == 0 &&
        who.uid == geteuid()) {
      DescriptorMessage message;
      message.Put(fd_);
      // A peer that never reads cannot hold us: the send does not wait.
      sendmsg(peer, message.get(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    close(peer);
    // Cleared after the close, which ends the wait of a peer that was sent nothing.
    handing_.store(false);
  }
}

}  // namespace ptz_sim
