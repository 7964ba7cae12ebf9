// ptz-sim's driver service: the generated server base over a simulated unit,
// with one log line per command and faults injected on request.
#ifndef SIM_SIM_SERVICE_H_
#define SIM_SIM_SERVICE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "sim/command_log.h"
#include "sim/log_writer.h"
#include "sim/ptz_unit.h"

namespace ptz_sim {

// What to do to one method's calls instead of serving them plainly.
struct Fault {
  bool fail = false;
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::chrono::milliseconds delay{0};
};

// Keyed by method name, e.g. "kpdPan".
using FaultPlan = std::map<std::string, Fault>;

class SimService final : public kpdentry::KesPtzDriverEntry::Service {
 public:
  // `log` may be null for a quiet service.
  SimService(PtzUnit& unit, FaultPlan faults, LogWriter* log,
             LogFormat format = LogFormat::kText);

  grpc::Status kpdPan(grpc::ServerContext* context,
                      const kpdentry::MoveRequest* request,
                      kpdentry::KpdCommonReply* reply) override;
  grpc::Status kpdTilt(grpc::ServerContext* context,
                       const kpdentry::MoveRequest* request,
                       kpdentry::KpdCommonReply* reply) override;
  grpc::Status kpdZoom(grpc::ServerContext* context,
                       const kpdentry::MoveRequest* request,
                       kpdentry::KpdCommonReply* reply) override;
  grpc::Status kpdFocus(grpc::ServerContext* context,
                        const kpdentry::SintRequest* request,
                        kpdentry::KpdCommonReply* reply) override;
  grpc::Status kpdLight(grpc::ServerContext* context,
                        const kpdentry::BoolRequest* request,
                        kpdentry::KpdCommonReply* reply) override;
  grpc::Status kpdReset(grpc::ServerContext* context,
                        const kpdentry::KpdNullRequest* request,
                        kpdentry::KpdCommonReply* reply) override;

  // From now on a call cancelled before it is carried out was cancelled by
  // the shutdown, not by its caller.
  void BeginShutdown() { shutting_down_ = true; }

  // Commands answered so far, faulted ones included, and commands received
  // but cancelled before they were carried out.
  std::uint64_t served() const { return received_ - cancelled_; }
  std::uint64_t cancelled() const { return cancelled_.load(); }

 private:
  template <typename CarryOut>
  grpc::Status Handle(grpc::ServerContext* context, CommandRecord record,
                      CarryOut carry_out, kpdentry::KpdCommonReply* reply);
  grpc::Status Move(grpc::ServerContext* context, const char* method, Axis axis,
                    const kpdentry::MoveRequest& request,
                    kpdentry::KpdCommonReply* reply);

  PtzUnit& unit_;
  const FaultPlan faults_;
  LogWriter* const log_;
  const LogFormat format_;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> cancelled_{0};
};

}  // namespace ptz_sim

#endif  // SIM_SIM_SERVICE_H_
