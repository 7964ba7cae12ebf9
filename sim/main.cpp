// ptz-sim: a simulated PTZ driver service on the loopback host, for trying
// ptzctl and the scripts around it without the device.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/frontend.h"
#include "sim/log_writer.h"
#include "sim/ptz_unit.h"
#include "sim/sim_options.h"
#include "sim/sim_service.h"

namespace {

// What one ptz-sim holds at most, whatever its local clients do.
// Connections beyond the cap wait in the listen backlog; calls beyond a
// connection's share are held back; calls beyond the threads are answered
// RESOURCE_EXHAUSTED. One connection's share stays below the threads, so a
// single client is never turned away.
constexpr int kMaxConnections = 64;
constexpr int kMaxCallsPerConnection = 16;
constexpr int kMaxServiceThreads = 24;
// A connection with no call for this long is closed; gRPC clients reconnect
// by themselves when they next call.
constexpr int kMaxIdleMs = 60 * 1000;

// More descriptors where the hard limit allows; running out is survived
// either way, but should not be the first thing that happens.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  ptz_sim::SimOptions options;
  std::string error;
  if (!ptz_sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc),
                                &options, &error)) {
    std::fprintf(stderr, "ptz-sim: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ptz_sim::kSimHelp, stdout);
    return 0;
  }

  RaiseDescriptorLimit();
  // A log whose reader has gone must fail its writes, not kill the service.
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before gRPC starts its threads, so that they all
  // inherit the mask and only sigwait() below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // The real service is local to the device: listen on loopback only.
  ptz_sim::FrontendLimits limits;
  limits.max_connections = kMaxConnections;
  limits.max_calls_per_connection = kMaxCallsPerConnection;
  ptz_sim::Frontend frontend(limits);
  if (!frontend.Bind(options.port, &error)) {
    ptz_sim::SayOnStderr("ptz-sim: " + error);
    return 1;
  }

  std::optional<ptz_sim::LogWriter> log;
  if (!options.quiet) log.emplace(STDOUT_FILENO, "stdout", options.log_format);
  ptz_sim::PtzUnit unit;
  ptz_sim::SimService service(unit, options.faults,
                              log.has_value() ? &*log : nullptr,
                              options.log_format);

  grpc::ResourceQuota quota("ptz-sim");
  quota.SetMaxThreads(kMaxServiceThreads);
  // Server reflection: grpcurl, grpc_cli and GUI clients can list and
  // describe the service without the schema file.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.SetResourceQuota(quota);
  // Announced, so that clients queue their calls themselves; the frontend
  // holds to it those that ignore it.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             kMaxCallsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxIdleMs);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    ptz_sim::SayOnStderr("ptz-sim: the gRPC server did not start");
    return 1;
  }
  frontend.Start(server.get());
  ptz_sim::SayOnStderr("listening on localhost:" +
                       std::to_string(frontend.port()));

  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service.BeginShutdown();
  // Calls in flight get a bounded grace period, then are cancelled.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  frontend.Stop();
  // The log gets a moment to catch up; one nobody reads is left behind.
  if (log.has_value()) log->Stop(std::chrono::milliseconds(500));
  std::string summary = "ptz-sim: stopped after " +
                        std::to_string(service.served()) + " commands";
  if (service.cancelled() > 0) {
    summary += ", and " + std::to_string(service.cancelled()) +
               " cancelled before they were carried out";
  }
  ptz_sim::SayOnStderr(summary);
  return 0;
}
