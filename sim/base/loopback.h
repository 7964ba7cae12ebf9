// Binding one port on both loopback addresses, the policy every listener of
// ptz-sim follows: 127.0.0.1 first (it picks the port when asked for 0),
// then [::1] on the same port; a host without IPv6 is served on IPv4 alone.
#ifndef SIM_BASE_LOOPBACK_H_
#define SIM_BASE_LOOPBACK_H_

#include <functional>
#include <string>
#include <vector>

namespace ptz_sim {

// Binds one listener on `address` ("127.0.0.1" or "::1") and `port` (0: any
// free one); returns the port bound, or -1 with errno set.
using BindListener = std::function<int(const char* address, int port)>;

// A listening socket (non-blocking, close-on-exec, SO_REUSEADDR but never
// SO_REUSEPORT, IPv6 only for "::1") on `address` and `port`; -1 with errno
// set when it cannot be had.
int ListenOnLoopback(const char* address, int port);
// The port a bound socket holds.
int PortOf(int fd);

// Binds 127.0.0.1:port, then [::1] on the port that got; with port 0 it
// tries again (after `release`, which undoes every bind made so far) while
// IPv6 has that port taken. On success *bound is the port; false, with the
// reason in *error, when a port cannot be had.
bool BindLoopbackPair(int port, const BindListener& bind,
                      const std::function<void()>& release, int* bound,
                      std::string* error);

// BindLoopbackPair() with listening sockets of ListenOnLoopback(), put in
// *fds (which it empties first); what a server that takes sockets as they
// are needs.
bool BindLoopbackListeners(int port, std::vector<int>* fds, int* bound,
                           std::string* error);

}  // namespace ptz_sim

#endif  // SIM_BASE_LOOPBACK_H_
