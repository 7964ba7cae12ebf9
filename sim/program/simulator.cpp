#include "sim/program/simulator.h"

#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "sim/base/descriptor.h"
#include "sim/base/loopback.h"
#include "sim/clock/published_clock.h"
#include "sim/control/body_bound.h"
#include "sim/log/log_writer.h"

namespace ptz_sim {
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
// How long calls in flight may take to finish once a stop is asked for.
constexpr std::chrono::seconds kStopGrace{2};

std::string RandomInstance() {
  std::random_device random;
  char text[33];
  for (int i = 0; i < 4; ++i) {
    std::snprintf(text + 8 * i, 9, "%08x", static_cast<unsigned>(random()));
  }
  return text;
}

// An inherited descriptor is a listening socket, or nothing to serve on.
bool IsListening(int fd) {
  int listening = 0;
  socklen_t size = sizeof listening;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) == 0 &&
         listening != 0;
}

HttpLimits ControlLimits() {
  HttpLimits limits;
  limits.max_body_bytes = kMaxControlBodyBytes;
  return limits;
}

}  // namespace

Simulator::Simulator(const SimOptions& options)
    : options_(options),
      instance_(RandomInstance()),
      clock_(options.clock),
      log_(options.quiet ? nullptr
                         : std::make_unique<LogWriter>(STDOUT_FILENO, "stdout",
                                                       options.log_format)),
      unit_([this] { return clock_.Now(); }, options.unit),
      faults_(options.faults),
      history_(options.http ? std::make_unique<CallHistory>() : nullptr),
      service_(unit_, faults_, clock_,
               {log_.get(), options.log_format, history_.get()}),
      switch_(
          clock_,
          ServiceSwitch::Hooks{
              [this] { StopServing(); },
              [this](std::string* error,
                     const std::function<void()>& listening) {
                if (Serve(frontend_.port(), error, listening)) return true;
                SayOnStderr("ptz-sim: the service cannot listen again: " +
                            *error);
                return false;
              },
              [this] { unit_.PowerOn(); },
              [this](const ServiceSwitch::Status& now) { ServiceChanged(now); },
              [this](std::int64_t at_ms) {
                // In a run, a restart set for later is a deadline the
                // clock moves to.
                if (driver_ != nullptr) {
                  driver_->At(at_ms * 1000 * 1000,
                              [this] { switch_.ClockMoved(); });
                }
              }}) {
  // A restart fault: the clock stays at the call until the service is
  // down, so that the run's next step finds it down.
  service_.GoDownBy(
      [this](std::int64_t at_ms, std::int64_t down_ms, bool home) {
        if (driver_ != nullptr) driver_->CallBegins();
        switch_.RestartSoon({at_ms, down_ms, home}, [this] {
          if (driver_ != nullptr) driver_->CallEnds();
        });
      });
  if (!options.http) return;
  ControlTargets targets{&unit_,
                         &faults_,
                         history_.get(),
                         [this] { return service_.received(); },
                         &clock_,
                         0,
                         0,
                         0,
                         static_cast<long>(getpid()),
                         instance_};
  targets.service = &switch_;
  targets.calls_in_flight = [this] { return service_.in_flight(); };
  targets.calls_failed = [this] { return service_.failed(); };
  control_ = std::make_unique<ControlPlane>(std::move(targets));
  http_ = std::make_unique<HttpServer>(
      [this, control = control_.get()](const HttpRequest& req) {
        // In a run, the clock stays while a request is carried out: a
        // restart waits on gRPC's threads, which look as idle as the
        // script's curl waiting for its answer, and the time the request
        // reads or changes is the time it came at. Waits are set aside,
        // holding nothing.
        if (driver_ != nullptr) driver_->CallBegins();
        HttpResponse response = control->Handle(req);
        if (driver_ != nullptr) driver_->CallEnds();
        return response;
      },
      ControlLimits());
  // The journal is written as the history keeps each call, all of them:
  // a file (a run's) takes a line at once, and one that fails is said once
  // and written no more.
  if (options_.journal_fd >= 0) {
    history_->SetRecorder([fd = options_.journal_fd,
                           failed = false](const std::string& json) mutable {
      if (failed || WriteAll(fd, json + "\n")) return;
      failed = true;
      SayOnStderr("ptz-sim: cannot write the journal: " +
                  std::string(std::strerror(errno)));
    });
  }
  // A call answered goes to the live view, and to the requests that wait
  // for one: the HTTP side is woken only when one of them may take it.
  history_->SetListener(
      [control = control_.get(), http = http_.get()](const std::string& method,
                                                     const std::string& json) {
        control->CallAnswered(json);
        if (control->WaitsFor(method)) http->Wake();
      });
}

Simulator::~Simulator() { Stop(); }

bool Simulator::Start(std::string* error) {
  // The real service is local to the device: listen on loopback only.
  if (!frontend_.Bind(options_.port, error)) return false;
  if (http_ != nullptr) {
    if (!http_->Bind(options_.http_port, error)) return false;
    int watch_port = 0;
    // What `ptz-sim run --watch` gives its watchers, which every request
    // on the inherited listeners must carry: they are on the machine's
    // loopback, where any local user reaches them. Taken from the
    // environment, where other users cannot read it, and not passed on.
    const char* given = std::getenv("PTZ_SIM_WATCH_TOKEN");
    const std::string token = given != nullptr ? given : "";
    unsetenv("PTZ_SIM_WATCH_TOKEN");
    for (int fd : options_.http_fds) {
      if (!IsListening(fd)) {
        *error = "--http-fd " + std::to_string(fd) + ": not a listening socket";
        return false;
      }
      watch_port = PortOf(fd);
      http_->Adopt(fd, token);
    }
    control_->set_ports(frontend_.port(), http_->port(), watch_port);
  }
  if (!options_.clock_file.empty() || !options_.clock_socket.empty()) {
    PublishedClock* published = nullptr;
    if (!options_.clock_socket.empty()) {
      int fd = -1;
      published = CreateSharedClock(&fd, error);
      if (published == nullptr) return false;
      clock_share_ = std::make_unique<ClockShare>();
      if (!clock_share_->Start(options_.clock_socket, fd, error)) return false;
    } else {
      published = CreatePublishedClock(options_.clock_file, error);
    }
    if (published == nullptr) return false;
    clock_.Publish(published);  // lives as long as the process
    // The run is what started us, and whatever it starts.
    driver_ = std::make_unique<ClockDriver>(clock_, published,
                                            ProcParentOf(ProcPid()));
    service_.DriveHoldsBy(driver_.get());
    // A process of the run getting the clock waits on us in the kernel.
    if (clock_share_ != nullptr) {
      driver_->HoldWhile(
          [share = clock_share_.get()] { return share->Handing(); });
    }
    driver_->Start();
  }

  if (!Serve(-1, error)) return false;
  for (const ServiceSwitch::Outage& restart : options_.restarts) {
    if (!switch_.RestartAt(restart, error)) return false;
  }
  return http_ == nullptr || http_->Start(error);
}

bool Simulator::Serve(int port, std::string* error,
                      const std::function<void()>& listening) {
  // Bound already at the start, so that a taken port is an error before
  // the control plane's is bound; bound again when the service comes back.
  if (port >= 0 && !frontend_.Bind(port, error)) return false;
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
  builder.RegisterService(&service_);
  server_ = builder.BuildAndStart();
  if (server_ == nullptr) {
    *error = "the gRPC server did not start";
    return false;
  }
  if (listening) listening();
  if (!frontend_.Start(server_.get(), error)) {
    StopServing();
    return false;
  }
  return true;
}

void Simulator::StopServing() {
  // Connections are refused from now on; those open are closed, and their
  // calls in flight end as gRPC ends them, not carried out.
  frontend_.Close();
  if (server_ == nullptr) return;
  service_.BeginShutdown();
  server_->Shutdown(std::chrono::system_clock::now());
  server_->Wait();
  server_.reset();
  service_.EndShutdown();
}

void Simulator::ServiceChanged(const ServiceSwitch::Status& now) {
  service_.RecordServiceEvent(now.serving, now.back_at);
  // In a run, the service's return is a deadline the clock moves to.
  if (driver_ != nullptr && now.back_at.has_value()) {
    driver_->At(*now.back_at * 1000 * 1000, [this] { switch_.ClockMoved(); });
  }
  if (control_ != nullptr) control_->ServiceChanged(now);
}

std::string Simulator::ListeningLine() const {
  std::string line =
      "listening on localhost:" + std::to_string(frontend_.port());
  if (http_ != nullptr) {
    line +=
        "; control plane on http://localhost:" + std::to_string(http_->port()) +
        "/";
  }
  return line;
}

std::string Simulator::ReadyLine() const {
  return nlohmann::json{{"pid", static_cast<long>(getpid())},
                        {"instance", instance_},
                        {"grpc_port", frontend_.port()},
                        {"http_port", http_ != nullptr ? http_->port() : 0}}
      .dump();
}

void Simulator::Stop() {
  if (stopped_) return;
  stopped_ = true;
  if (driver_ != nullptr) driver_->Stop();
  if (clock_share_ != nullptr) clock_share_->Stop();
  // Nothing comes back from here on: the service stays as it is.
  switch_.Stop();
  service_.BeginShutdown();
  // No new connections; calls in flight get a bounded grace period, then are
  // cancelled. The control plane's clients get theirs meanwhile.
  frontend_.Stop();
  std::thread http_stop([this] {
    if (http_ == nullptr) return;
    control_->Stop();  // the live view's streams end
    http_->Stop();
  });
  if (server_ != nullptr) {
    server_->Shutdown(std::chrono::system_clock::now() + kStopGrace);
    server_->Wait();
  }
  http_stop.join();
  // The log gets a moment to catch up; one nobody reads is left behind.
  if (log_ != nullptr) log_->Stop(std::chrono::milliseconds(500));
}

std::string Simulator::StoppedLine() const {
  return ptz_sim::StoppedLine(service_.served(), service_.cancelled());
}

}  // namespace ptz_sim
