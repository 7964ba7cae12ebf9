// own_network COMMAND [ARG...]: runs COMMAND in a network namespace of its
// own, its loopback up, so that a test binding the fixed ports (48057,
// 48058) meets no other job's sockets and holds none of theirs up. Fails
// closed: where the namespace cannot be made it says why in one line and
// exits 125, never running the test on the machine's network.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "sim/run/isolation.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: own_network COMMAND [ARG...]\n");
    return 125;
  }
  std::string error;
  if (!ptz_sim::EnterOwnNetwork(&error)) {
    std::fprintf(stderr, "own_network: %s\n", error.c_str());
    return 125;
  }
  execvp(argv[1], argv + 1);
  std::fprintf(stderr, "own_network: %s: %s\n", argv[1], std::strerror(errno));
  return errno == ENOENT ? 127 : 126;
}
