/*
 * Loops over read() and write(), which may move fewer bytes than asked or be interrupted by a
 * signal, until the whole text is through or the descriptor fails.
 */
#include "sim/base/descriptor.h"

#include <fcntl.h>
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
      // Waits without a time limit; the result can be ignored because the next write() meets any
      // error itself.
      poll(&poll_fd, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

bool ReadBounded(const std::string& path, std::size_t max_bytes,
                 std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The extra byte tells a full file from one too long: with a bound of 10, a 10-byte file ends at
  // size 10, a longer one at 11.
  text->assign(max_bytes + 1, '\0');
  std::size_t done = 0;
  bool read_whole = true;
  while (done < text->size()) {
    const ssize_t n = read(fd, text->data() + done, text->size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      read_whole = false;
      break;
    }
  }
  close(fd);
  // Drops the unused NUL padding, which would otherwise pass for file content.
  text->resize(done);
  return read_whole;
}

}  // namespace ptz_sim
