// A run's own network and process tree, made with Linux namespaces: the
// calling process enters a new network namespace (its loopback up) and
// makes its next child the first process of a new PID namespace, whose end
// ends every process in it. Without root, through a user namespace of its
// own, where the system allows one.
#ifndef SIM_RUN_ISOLATION_H_
#define SIM_RUN_ISOLATION_H_

#include <string>

namespace ptz_sim {

// Enters the namespaces; the calling process must have one thread. False,
// with one line naming the fixes in *error, when the system refuses them.
bool EnterPrivateNamespaces(std::string* error);

// Enters a network namespace of its own (its loopback up), and nothing
// more: what a test that binds the fixed ports runs in, apart from every
// other job on the machine. Without root through a user namespace, in
// which the user keeps their ids. False, with one line, when refused.
bool EnterOwnNetwork(std::string* error);

// Brings the current network namespace's loopback interface up, as
// `ip link set lo up` would, without the tool. False, with why.
bool BringUpLoopback(std::string* error);

}  // namespace ptz_sim

#endif  // SIM_RUN_ISOLATION_H_
