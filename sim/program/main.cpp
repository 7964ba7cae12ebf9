// ptz-sim: a simulated PTZ driver service on the loopback host, for trying
// ptzctl and the scripts around it without the device.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "call_history.h"
#include "command_log.h"
#include "control_plane.h"
#include "fault_table.h"
#include "frontend.h"
#include "http_server.h"
#include "log_writer.h"
#include "ptz_unit.h"
#include "sim_options.h"
#include "sim_service.h"

namespace {

// The calls a connection may have open at once, as HTTP/2 announces it.
constexpr int kMaxCallsPerConnection = 16;
// A connection with no call for this long is closed; gRPC clients reconnect
// by themselves when they next call.
constexpr int kMaxIdleMs = 60 * 1000;
// Every connection is pinged this often, calls or not, and closed when the
// answer takes longer than the timeout: a peer that has gone, or never spoke
// HTTP/2, does not keep its descriptor.
constexpr int kKeepaliveMs = 10 * 1000;
constexpr int kKeepaliveTimeoutMs = 5 * 1000;
// While no call arrives for this long, the memory a load left behind goes
// back to the system instead of staying with the process.
constexpr std::chrono::seconds kTrimAfter{1};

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
  const auto started = std::chrono::steady_clock::now();
  ptz_sim::SimOptions options;
  std::string error;
  if (!ptz_sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc),
                                &options, &error)) {
    std::fprintf(stderr, "ptz-sim: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ptz_sim::SimHelp().c_str(), stdout);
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
  // Both ports are bound before anything is served, so a taken one is an
  // error at once.
  ptz_sim::Frontend frontend;
  if (!frontend.Bind(options.port, &error)) {
    ptz_sim::SayOnStderr("ptz-sim: " + error);
    return 1;
  }
  std::optional<ptz_sim::ControlPlane> control;
  std::optional<ptz_sim::HttpServer> http;
  if (options.http) {
    ptz_sim::HttpLimits limits;
    limits.max_body_bytes = ptz_sim::kMaxControlBodyBytes;
    http.emplace(
        [&control](const httplib::Request& req, httplib::Response& res) {
          control->Handle(req, res);
        },
        limits);
    if (!http->Bind(options.http_port, &error)) {
      ptz_sim::SayOnStderr("ptz-sim: " + error);
      return 1;
    }
  }

  std::optional<ptz_sim::LogWriter> log;
  if (!options.quiet) log.emplace(STDOUT_FILENO, "stdout", options.log_format);
  ptz_sim::PtzUnit unit;
  ptz_sim::FaultTable faults(options.faults);
  // Kept only for the control plane to show.
  std::optional<ptz_sim::CallHistory> history;
  if (options.http) history.emplace();
  ptz_sim::SimService service(
      unit, faults,
      {log.has_value() ? &*log : nullptr, options.log_format,
       history.has_value() ? &*history : nullptr},
      started);
  if (http.has_value()) {
    control.emplace(ptz_sim::ControlPlane::Simulator{
        &unit, &faults, &*history, [&service] { return service.received(); },
        started, frontend.port()});
    control->set_http_port(http->port());
    history->SetListener(
        [&control](const std::string& json) { control->CallAnswered(json); });
  }

  // Server reflection: grpcurl, grpc_cli and GUI clients can list and
  // describe the service without the schema file.
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  // Announced, so that clients queue their calls themselves.
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             kMaxCallsPerConnection);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, kMaxIdleMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, kKeepaliveMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS,
                             kKeepaliveTimeoutMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr) {
    ptz_sim::SayOnStderr("ptz-sim: the gRPC server did not start");
    return 1;
  }
  frontend.Start(server.get());
  std::string listening =
      "listening on localhost:" + std::to_string(frontend.port());
  if (http.has_value()) {
    http->Start();
    listening +=
        "; control plane on http://localhost:" + std::to_string(http->port()) +
        "/";
  }
  ptz_sim::SayOnStderr(listening);

  const timespec trim_after{kTrimAfter.count(), 0};
  std::uint64_t calls_seen = 0;
  while (sigtimedwait(&stop_signals, nullptr, &trim_after) < 0) {
    if (service.received() == calls_seen) malloc_trim(0);
    calls_seen = service.received();
  }
  service.BeginShutdown();
  // No new connections; calls in flight get a bounded grace period, then are
  // cancelled. The control plane's clients get theirs meanwhile.
  frontend.Stop();
  std::thread http_stop([&http, &control] {
    if (!http.has_value()) return;
    control->Stop();  // the live view's streams end
    http->Stop();
  });
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server->Wait();
  http_stop.join();
  // The log gets a moment to catch up; one nobody reads is left behind.
  if (log.has_value()) log->Stop(std::chrono::milliseconds(500));
  ptz_sim::SayOnStderr(
      ptz_sim::StoppedLine(service.served(), service.cancelled()));
  return 0;
}
