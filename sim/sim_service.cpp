/*
 * Answers the driver's calls on gRPC's synchronous threads. Each kpd call turns its request into a
 * CommandRecord and a lambda on the unit, and Handle decides whether that lambda runs. Handle
 * waits out a delay planned for the method, checks for cancellation, then for a planned failure,
 * and only after that touches the unit; the log line follows and the status comes last. Calls may
 * run at the same time and share the unit, the log, the atomic counters and the read-only fault
 * plan.
 */
#include "sim/sim_service.h"

#include <thread>

namespace ptz_sim {
namespace {

using Argument = CommandRecord::Argument;

// Sleeps for `delay`, but gives up early once the caller has gone.
void Delay(grpc::ServerContext* context, std::chrono::milliseconds delay) {
  // A steady clock, so that setting the wall time neither stretches nor cuts the wait.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !context->IsCancelled()) {
    // Slices of at most 10 ms bound how late a cancel is noticed: a delay of 25 ms sleeps about
    // 10, 10 and 5. The remainder may have run out since the loop's test; it is then negative and
    // adds no sleep.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        std::chrono::milliseconds(10),
        until - std::chrono::steady_clock::now()));
  }
}

// One 64-bit field holds whichever argument the method has: a direction, focus steps, the lamp as
// 0 or 1, or the reset's dummy.
CommandRecord Command(const char* method, Argument kind, std::int64_t value) {
  CommandRecord record;
  record.method = method;
  record.kind = kind;
  record.value = value;
  return record;
}

}  // namespace

SimService::SimService(PtzUnit& unit, FaultPlan faults, LogWriter* log,
                       LogFormat format)
    : unit_(unit), faults_(std::move(faults)), log_(log), format_(format) {}

template <typename CarryOut>
grpc::Status SimService::Handle(grpc::ServerContext* context,
                                CommandRecord record, CarryOut carry_out,
                                kpdentry::KpdCommonReply* reply) {
  // Atomic, so calls arriving together get different numbers; one later cancelled or failed keeps
  // its own.
  record.n = ++received_;
  // The plan is const, so calls look it up without a lock and the iterator stays valid through the
  // delay. One entry may both delay and fail.
  const auto fault = faults_.find(record.method);
  if (fault != faults_.end() && fault->second.delay.count() > 0) {
    // Said before the wait, so a watcher knows the call is in flight; the
    // JSON log has one object per command, when it is done.
    if (log_ != nullptr && format_ == LogFormat::kText) {
      log_->Write(TextDelayLine(record, fault->second.delay));
    }
    Delay(context, fault->second.delay);
  }
  // Tested before the fault, and without a delay too: a cancelled call is logged as cancelled even
  // where its method is set to fail.
  if (context->IsCancelled()) {
    // The caller gave up during the delay, or the shutdown ended the call: a
    // command nobody waits for is not carried out.
    ++cancelled_;
    record.cancelled = true;
    record.code = grpc::StatusCode::CANCELLED;
    // The flag is read here, not when the cancel happened, so BeginShutdown() has to come before
    // the server ends its calls, or they are put down to their callers.
    record.message = shutting_down_
                         ? "cancelled by the shutdown, not carried out"
                         : "cancelled by the caller, not carried out";
  } else if (fault != faults_.end() && fault->second.fail) {
    record.code = fault->second.code;
    record.message = fault->second.message;
  } else {
    // ok says the call was answered, not that the unit obeyed: a pan refused at its limit gives
    // state false with status OK.
    record.ok = true;
    record.state = carry_out();
    reply->set_state(record.state);
  }
  if (log_ != nullptr) {
    // Read after the command, so the line shows what it led to, along with whatever calls on other
    // threads have changed by then.
    record.unit = unit_.State();
    log_->Write(format_ == LogFormat::kJson ? JsonLine(record)
                                            : TextLine(record));
  }
  if (record.ok) return grpc::Status::OK;
  return record.cancelled ? grpc::Status::CANCELLED
                          : grpc::Status(record.code, record.message);
}

grpc::Status SimService::Move(grpc::ServerContext* context, const char* method,
                              Axis axis, const kpdentry::MoveRequest& request,
                              kpdentry::KpdCommonReply* reply) {
  const std::int32_t direction = request.direction();
  // Capturing by reference is enough, as Handle runs the lambda before it returns.
  return Handle(
      context, Command(method, Argument::kDirection, direction),
      [&] { return unit_.Move(axis, direction); }, reply);
}

grpc::Status SimService::kpdPan(grpc::ServerContext* context,
                                const kpdentry::MoveRequest* request,
                                kpdentry::KpdCommonReply* reply) {
  // The name is also the key into the fault plan, so it must match the plan's spelling.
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
      context, Command("kpdFocus", Argument::kSteps, steps),
      [&] { return unit_.Focus(steps); }, reply);
}

grpc::Status SimService::kpdLight(grpc::ServerContext* context,
                                  const kpdentry::BoolRequest* request,
                                  kpdentry::KpdCommonReply* reply) {
  const bool on = request->state();
  return Handle(
      context, Command("kpdLight", Argument::kLight, on),
      [&] { return unit_.Light(on); }, reply);
}

grpc::Status SimService::kpdReset(grpc::ServerContext* context,
                                  const kpdentry::KpdNullRequest* request,
                                  kpdentry::KpdCommonReply* reply) {
  return Handle(
      context, Command("kpdReset", Argument::kDummy, request->dummy()),
      [&] { return unit_.Reset(); }, reply);
}

}  // namespace ptz_sim
