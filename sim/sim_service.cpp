#include "sim/sim_service.h"

#include <thread>

namespace ptz_sim {
namespace {

std::string DirectionName(std::int32_t direction) {
  switch (direction) {
    case kpdentry::nega:
      return "nega";
    case kpdentry::stop:
      return "stop";
    case kpdentry::posi:
      return "posi";
    default:
      return std::to_string(direction);
  }
}

// Sleeps for `delay`, but gives up early once the caller has gone.
void Delay(grpc::ServerContext* context, std::chrono::milliseconds delay) {
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10),
        until - std::chrono::steady_clock::now()));
  }
}

}  // namespace

SimService::SimService(PtzUnit& unit, FaultPlan faults, LogWriter* log)
    : unit_(unit), faults_(std::move(faults)), log_(log) {}

template <typename CarryOut>
grpc::Status SimService::Handle(grpc::ServerContext* context,
                                const char* method, const std::string& argument,
                                CarryOut carry_out,
                                kpdentry::KpdCommonReply* reply) {
  const std::string call =
      "#" + std::to_string(++received_) + " " + method + " " + argument;
  grpc::Status status;
  std::string outcome;
  const auto fault = faults_.find(method);
  if (fault != faults_.end() && fault->second.delay.count() > 0) {
    // Said before the wait, so a watcher knows the call is in flight.
    if (log_ != nullptr) {
      log_->Write(call + " … delaying " +
                  std::to_string(fault->second.delay.count()) + " ms\n");
    }
    Delay(context, fault->second.delay);
  }
  if (context->IsCancelled()) {
    // The caller gave up during the delay, or the shutdown ended the call: a
    // command nobody waits for is not carried out.
    ++cancelled_;
    status = grpc::Status::CANCELLED;
    outcome = shutting_down_ ? "cancelled by the shutdown, not carried out"
                             : "cancelled by the caller, not carried out";
  } else if (fault != faults_.end() && fault->second.fail) {
    status = grpc::Status(fault->second.code, fault->second.message);
    outcome =
        std::to_string(status.error_code()) + ": " + status.error_message();
  } else {
    reply->set_state(carry_out());
    outcome = reply->state() ? "true" : "false";
  }
  if (log_ != nullptr) {
    log_->Write(call + " → " + outcome + " | " + Describe(unit_.State()) +
                "\n");
  }
  return status;
}

grpc::Status SimService::Move(grpc::ServerContext* context, const char* method,
                              Axis axis, const kpdentry::MoveRequest& request,
                              kpdentry::KpdCommonReply* reply) {
  const std::int32_t direction = request.direction();
  return Handle(
      context, method, DirectionName(direction),
      [&] { return unit_.Move(axis, direction); }, reply);
}

grpc::Status SimService::kpdPan(grpc::ServerContext* context,
                                const kpdentry::MoveRequest* request,
                                kpdentry::KpdCommonReply* reply) {
  return Move(context, "kpdPan", Axis::kPan, *request, reply);
}

grpc::Status SimService::kpdTilt(grpc::ServerContext* context,
                                 const kpdentry::MoveRequest* request,
                                 kpdentry::KpdCommonReply* reply) {
  return Move(context, "kpdTilt", Axis::kTilt, *request, reply);
}

grpc::Status SimService::kpdZoom(grpc::ServerContext* context,
                                 const kpdentry::MoveRequest* request,
                                 kpdentry::KpdCommonReply* reply) {
  return Move(context, "kpdZoom", Axis::kZoom, *request, reply);
}

grpc::Status SimService::kpdFocus(grpc::ServerContext* context,
                                  const kpdentry::SintRequest* request,
                                  kpdentry::KpdCommonReply* reply) {
  const std::int64_t steps = request->multi();
  return Handle(
      context, "kpdFocus", std::to_string(steps),
      [&] { return unit_.Focus(steps); }, reply);
}

grpc::Status SimService::kpdLight(grpc::ServerContext* context,
                                  const kpdentry::BoolRequest* request,
                                  kpdentry::KpdCommonReply* reply) {
  const bool on = request->state();
  return Handle(
      context, "kpdLight", on ? "on" : "off", [&] { return unit_.Light(on); },
      reply);
}

grpc::Status SimService::kpdReset(grpc::ServerContext* context,
                                  const kpdentry::KpdNullRequest* request,
                                  kpdentry::KpdCommonReply* reply) {
  return Handle(
      context, "kpdReset", request->dummy() ? "true" : "false",
      [&] { return unit_.Reset(); }, reply);
}

}  // namespace ptz_sim
