#include "standard_streams.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace KESTRAVON {
namespace PTZ {

void GuardStandardStreams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // open() takes the lowest free number, which is this one, since those
    // below it are open. Where /dev/null is missing (a bare chroot), the root
    // directory opened read-only holds the number as well: writes to it fail.
    if (open("/dev/null", O_RDWR) == -1) open("/", O_RDONLY | O_DIRECTORY);
  }
  signal(SIGPIPE, SIG_IGN);
}

}  // namespace PTZ
}  // namespace KESTRAVON
