// Handing a descriptor over a Unix socket (SCM_RIGHTS), as a run's clock is
// handed to its processes, on an abstract socket: a name in the network
// namespace, no file.
#ifndef SIM_CLOCK_DESCRIPTOR_MESSAGE_H_
#define SIM_CLOCK_DESCRIPTOR_MESSAGE_H_

#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace ptz_sim {

// The longest abstract socket name.
inline constexpr std::size_t kMaxAbstractName =
    sizeof(sockaddr_un{}.sun_path) - 1;

// Fills *address for abstract socket `name`; its length, or 0 when `name`
// is empty or too long.
inline socklen_t AbstractAddress(const std::string& name,
                                 sockaddr_un* address) {
  *address = sockaddr_un{};
  address->sun_family = AF_UNIX;
  if (name.empty() || name.size() > kMaxAbstractName) return 0;
  std::memcpy(address->sun_path + 1, name.data(), name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 +
                                name.size());
}

// One byte, with room for one descriptor: to send with sendmsg() or
// receive with recvmsg() through get().
class DescriptorMessage {
 public:
  DescriptorMessage() {
    message_.msg_iov = &data_;
    message_.msg_iovlen = 1;
    message_.msg_control = control_;
    message_.msg_controllen = sizeof control_;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  msghdr* get() { return &message_; }

  // Puts `fd` in, to be sent.
  void Put(int fd) {
    cmsghdr* header = CMSG_FIRSTHDR(&message_);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }

  // Once received: the descriptor it carried, or -1 when it carried none.
  int Received() {
    const cmsghdr* header = CMSG_FIRSTHDR(&message_);
    if (header == nullptr || header->cmsg_level != SOL_SOCKET ||
        header->cmsg_type != SCM_RIGHTS ||
        header->cmsg_len != CMSG_LEN(sizeof(int))) {
      return -1;
    }
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
    return fd;
  }

 private:
  char byte_ = 0;
  iovec data_{&byte_, 1};
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
  msghdr message_{};
};

}  // namespace ptz_sim

#endif  // SIM_CLOCK_DESCRIPTOR_MESSAGE_H_
