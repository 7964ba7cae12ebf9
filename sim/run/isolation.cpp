/*
 * Moves the calling process into new Linux namespaces with unshare, then turns the loopback on,
 * since a new network namespace starts with it down. Both entry functions share one helper and
 * differ in the namespaces they ask for. Nothing here undoes the unshare, so a failure in a later
 * step leaves the process in the new namespaces.
 */
#include "sim/run/isolation.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ptz_sim {
namespace {

// Writes the text in a single call, as the kernel requires for an id map; a short write counts as
// failure.
bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return written;
}

// Enters the namespaces of `flags` (and, without root, a user namespace
// in which the user keeps their ids), the loopback up. Root makes them
// directly: a container may allow that and not user namespaces.
bool Enter(int flags, const char* what, std::string* error) {
  // The ids are read before unshare: in a new user namespace without maps, these calls would give
  // the overflow id instead.
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  if (unshare(flags | (uid == 0 ? 0 : CLONE_NEWUSER)) != 0) {
    *error = std::string("this system refuses ") + what + " (" +
             std::strerror(errno) +
             "): run as root or with sudo, allow user namespaces (sysctl "
             "kernel.apparmor_restrict_unprivileged_userns=0, or "
             "user.max_user_namespaces above 0)";
    return false;
  }
  if (uid != 0) {
    // For uid 1000 the line is "1000 1000 1": id 1000 inside is id 1000 outside, for a range of
    // one.
    const std::string uids =
        std::to_string(uid) + " " + std::to_string(uid) + " 1\n";
    const std::string gids =
        std::to_string(gid) + " " + std::to_string(gid) + " 1\n";
    // The order matters: without privilege, the kernel accepts a gid_map only once setgroups is
    // denied.
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", uids) ||
        !WriteFile("/proc/self/gid_map", gids)) {
      *error = std::string("cannot map the user into its namespace: ") +
               std::strerror(errno);
      return false;
    }
  }
  return BringUpLoopback(error);
}

}  // namespace

bool EnterPrivateNamespaces(std::string* error) {
  if (Enter(CLONE_NEWNET | CLONE_NEWPID, "a private network and process tree",
            error)) {
    return true;
  }
  // The hint is added only to a refused unshare, known by how its message starts, so this text and
  // the one in Enter must change together.
  if (error->rfind("this system refuses", 0) == 0) {
    *error += ", or pass --shared-host";
  }
  return false;
}

bool EnterOwnNetwork(std::string* error) {
  return Enter(CLONE_NEWNET, "a network namespace of its own", error);
}

bool BringUpLoopback(std::string* error) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up =
      fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
      ((request.ifr_flags |= IFF_UP), ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  if (!up) {
    *error =
        std::string("cannot bring the loopback up: ") + std::strerror(errno);
  }
  if (fd >= 0) close(fd);
  return up;
}

}  // namespace ptz_sim
