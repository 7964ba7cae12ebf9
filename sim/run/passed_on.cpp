/*
 * Copies a pipe to stderr in reads of up to 4096 bytes and keeps the end of the text in memory.
 * The supervisor's watch and Drain share one reading step, which closes the pipe at its end or on
 * a read error.
 */
#include "sim/run/passed_on.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "sim/base/descriptor.h"

namespace ptz_sim {

void PassedOn::Start(int fd) {
  fd_ = fd;
  // Without this, the loops that read until nothing is left would block the run on a quiet pipe.
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  supervisor_->Watch(fd_, [this] {
    while (PassOnce()) {
    }
    return open();
  });
}

void PassedOn::Drop() {
  char buffer[4096];
  while (fd_ >= 0 && read(fd_, buffer, sizeof buffer) > 0) {
  }
}

void PassedOn::Drain(int reads) {
  for (int i = 0; i < reads && PassOnce(); ++i) {
  }
}

void PassedOn::Close() {
  if (fd_ < 0) return;
  // Unwatched while the number is still ours, since a closed descriptor's number can be reused.
  supervisor_->Unwatch(fd_);
  close(fd_);
  fd_ = -1;
}

bool PassedOn::PassOnce() {
  if (fd_ < 0) return false;
  char buffer[4096];
  const ssize_t n = read(fd_, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
  if (n <= 0) {
    Close();
    return false;
  }
  const std::string text(buffer, static_cast<std::size_t>(n));
  WriteAll(STDERR_FILENO, text);
  if (keep_ == 0) return true;
  tail_ += text;
  if (tail_.size() > keep_) tail_.erase(0, tail_.size() - keep_);
  return true;
}

}  // namespace ptz_sim
