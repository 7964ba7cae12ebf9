/*
 * Launches a simulator and puts it under concurrent gRPC load. StartQuietSim() yields the ports,
 * Hammer() shares the call numbers out among client threads, and Call() turns a number into one
 * request.
 */
#include "support/sim_load.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace ptz_test {

using namespace std::chrono_literals;

grpc::Status Call(kpdentry::KesPtzDriverEntry::Stub& stub, int i) {
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + 10s);
  kpdentry::KpdCommonReply reply;
  kpdentry::MoveRequest move;
  move.set_direction(static_cast<kpdentry::Direction>(i % 3));
  switch (i % 6) {
    case 0:
      return stub.kpdPan(&context, move, &reply);
    case 1:
      return stub.kpdTilt(&context, move, &reply);
    case 2:
      return stub.kpdZoom(&context, move, &reply);
    case 3: {
      kpdentry::SintRequest focus;
      focus.set_multi(i % 2 == 0 ? 5 : -5);
      return stub.kpdFocus(&context, focus, &reply);
    }
    case 4: {
      kpdentry::BoolRequest light;
      light.set_state(i % 2 == 0);
      return stub.kpdLight(&context, light, &reply);
    }
    default: {
      kpdentry::KpdNullRequest reset;
      reset.set_dummy(true);
      return stub.kpdReset(&context, reset, &reply);
    }
  }
}

Ports StartQuietSim(Subprocess& sim, const std::vector<std::string>& more) {
  std::vector<std::string> args = {"--port", "0", "--http-port", "0",
                                   "--quiet"};
  args.insert(args.end(), more.begin(), more.end());
  Ports ports;
  // StartSim() has to come first: it waits for the line on stderr that ControlPort() then parses.
  ports.grpc = StartSim(sim, args);
  ports.http = ControlPort(sim.err());
  return ports;
}

int Hammer(int port, int calls) {
  const std::string target = "localhost:" + std::to_string(port);
  std::atomic<int> failures{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kLoadClients; ++c) {
    // c is captured by value because the loop changes it; what is captured by reference outlives
    // the threads, which are joined below.
    clients.emplace_back([&, c] {
      auto stub = kpdentry::KesPtzDriverEntry::NewStub(
          grpc::CreateChannel(target, grpc::InsecureChannelCredentials()));
      // The strides cover each number below `calls` once: with 10 calls, client 1 makes 1, 5 and
      // 9.
      for (int i = c; i < calls; i += kLoadClients) {
        if (!Call(*stub, i).ok()) {
          ++failures;
          return;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  return failures.load();
}

}  // namespace ptz_test
