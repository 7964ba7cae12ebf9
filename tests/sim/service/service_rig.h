// The driver service in-process for a test: a service over its own unit,
// faults, clock and history, served on gRPC's in-process channel, and the
// faults the tests set on it.
#ifndef TESTS_SIM_SERVICE_SERVICE_RIG_H_
#define TESTS_SIM_SERVICE_SERVICE_RIG_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/service/sim_service.h"

namespace ptz_test {

// A service over its own unit, faults, clock and history, and a client.
struct Rig {
  explicit Rig(ptz_sim::ClockMode mode,
               ptz_sim::UnitProfile profile = ptz_sim::UnitProfile())
      : clock(mode), unit([this] { return clock.Now(); }, std::move(profile)) {
    ptz_sim::CallRecorders recorders;
    recorders.history = &history;
    service =
        std::make_unique<ptz_sim::SimService>(unit, faults, clock, recorders);
    grpc::ServerBuilder builder;
    builder.RegisterService(service.get());
    server = builder.BuildAndStart();
    stub = kpdentry::KesPtzDriverEntry::NewStub(
        server->InProcessChannel(grpc::ChannelArguments()));
  }
  ~Rig() {
    if (server) server->Shutdown(std::chrono::system_clock::now());
  }

  // The calls the history kept, as JSON.
  std::vector<nlohmann::json> Kept() const {
    std::vector<nlohmann::json> kept;
    for (const auto& call : history.List("", 0).calls) {
      kept.push_back(nlohmann::json::parse(call->json));
    }
    return kept;
  }

  ptz_sim::SimClock clock;
  ptz_sim::PtzUnit unit;
  ptz_sim::FaultTable faults;
  ptz_sim::CallHistory history;
  std::unique_ptr<ptz_sim::SimService> service;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<kpdentry::KesPtzDriverEntry::Stub> stub;
};

inline ptz_sim::Fault Refusal() {
  ptz_sim::Fault fault;
  fault.kind = ptz_sim::FaultKind::kRefuse;
  return fault;
}

inline ptz_sim::Fault Hold(std::chrono::milliseconds delay) {
  ptz_sim::Fault fault;
  fault.delay = delay;
  return fault;
}

}  // namespace ptz_test

#endif  // TESTS_SIM_SERVICE_SERVICE_RIG_H_
