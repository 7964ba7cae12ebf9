#include "sim/base/descriptor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace ptz_sim {

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd poll_fd{fd, POLLOUT, 0};
      poll(&poll_fd, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace ptz_sim
