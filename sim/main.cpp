// ptz-sim: a simulated PTZ driver service on the loopback host, for trying
// ptzctl and the scripts around it without the device.
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/ptz_unit.h"
#include "sim/sim_options.h"
#include "sim/sim_service.h"

int main(int argc, char* argv[]) {
  ptz_sim::SimOptions options;
  std::string error;
  if (!ptz_sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc),
                                &options, &error)) {
    std::fprintf(stderr, "ptz-sim: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ptz_sim::kSimUsage, stdout);
    return 0;
  }

  // Block the stop signals before gRPC starts its threads, so that they all
  // inherit the mask and only sigwait() below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  ptz_sim::PtzUnit unit;
  ptz_sim::SimService service(unit, options.faults,
                              options.quiet ? nullptr : stdout);

  // The real service is local to the device: listen on loopback only.
  const std::string address = "localhost:" + std::to_string(options.port);
  int port = 0;
  grpc::ServerBuilder builder;
  // gRPC's default SO_REUSEPORT would let a second server share a taken port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || port == 0) {
    std::fprintf(
        stderr,
        "ptz-sim: cannot listen on %s: address in use or not available\n",
        address.c_str());
    return 1;
  }
  std::fprintf(stderr, "listening on localhost:%d\n", port);

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  // Calls in flight get a bounded grace period, then are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  std::fprintf(stderr, "ptz-sim: stopped after %llu commands\n",
               static_cast<unsigned long long>(service.served()));
  return 0;
}
