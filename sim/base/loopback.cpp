#include "loopback.h"

#include <cerrno>
#include <cstring>

namespace ptz_sim {

bool BindLoopbackPair(int port, const BindListener& bind,
                      const std::function<void()>& release, int* bound,
                      std::string* error) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    errno = 0;
    const int chosen = bind("127.0.0.1", port);
    if (chosen <= 0) {
      *error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
               std::strerror(errno);
      release();
      return false;
    }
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

}  // namespace ptz_sim
