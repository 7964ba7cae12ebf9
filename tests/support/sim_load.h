// Load on a real ptz-sim: calls of every method in turn, from several
// clients at once, for the end-to-end tests that need many calls made.
#ifndef TESTS_SUPPORT_SIM_LOAD_H_
#define TESTS_SUPPORT_SIM_LOAD_H_

#include <grpcpp/grpcpp.h>

#include <string>
#include <vector>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "support/subprocess.h"

namespace ptz_test {

// The clients Hammer() calls from, each on its own connection.
inline constexpr int kLoadClients = 4;

// Call number `i`: one of the six methods in turn, so every handler is
// exercised, with a 10 s deadline.
grpc::Status Call(kpdentry::KesPtzDriverEntry::Stub& stub, int i);

// A ptz-sim started quiet on ports of its own, with `more` flags: its gRPC
// and HTTP ports, or zeros when it did not listen (its err() says why).
struct Ports {
  int grpc = 0;
  int http = 0;
};
Ports StartQuietSim(Subprocess& sim, const std::vector<std::string>& more = {});

// `calls` calls from kLoadClients clients at once to the ptz-sim on `port`;
// returns how many clients met a failed call. A client stops at its first
// failure, so a ptz-sim that has stopped answering costs one deadline, not
// thousands.
int Hammer(int port, int calls);

}  // namespace ptz_test

#endif  // TESTS_SUPPORT_SIM_LOAD_H_
