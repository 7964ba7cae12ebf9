#include "sim/service/sim_service.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "protocol/driver_service.h"

namespace ptz_sim {
namespace {

using Argument = CommandRecord::Argument;

CommandRecord Command(const char* method, Argument kind, std::int64_t value) {
  CommandRecord record;
  record.method = method;
  record.kind = kind;
  record.value = value;
  return record;
}

}  // namespace

std::int64_t CallerBudgetMs(std::chrono::microseconds left) {
  if (left.count() <= 0) return 0;
  const std::int64_t ceil_ms = (left.count() + 999) / 1000;
  if (ceil_ms < 1000) return ceil_ms;
  const std::int64_t step = ceil_ms < 10000    ? 10
                            : ceil_ms < 100000 ? 100
                                               : 1000;
  // Whole milliseconds: gRPC keeps a deadline rounded up to one, which can
  // put what is left a fraction of one over what the caller asked.
  const std::int64_t floor_ms = left.count() / 1000;
  return (floor_ms + step - 1) / step * step;
}

SimService::SimService(PtzUnit& unit, FaultTable& faults, SimClock& clock,
                       CallRecorders recorders)
    : unit_(unit), faults_(faults), clock_(clock), recorders_(recorders) {}

grpc::ServerUnaryReactor* SimService::Handle(
    grpc::CallbackServerContext* context, CommandRecord record,
    std::function<bool()> carry_out, kpdentry::KpdCommonReply* reply) {
  // In hand until it is answered or held: the run's clock waits for it.
  struct InHand {
    ClockDriver* driver;
    explicit InHand(ClockDriver* d) : driver(d) {
      if (driver != nullptr) driver->CallBegins();
    }
    ~InHand() {
      if (driver != nullptr) driver->CallEnds();
    }
  } in_hand(driver_);
  record.n = ++received_;
  record.received = clock_.Millis();
  const std::chrono::milliseconds delay =
      faults_.HoldOf(record.method, record.value);
  if (delay.count() > 0) {
    // Said before the wait, so a watcher knows the call is in flight; the
    // JSON log has one object per command, when it is done.
    if (recorders_.log != nullptr && recorders_.format == LogFormat::kText) {
      recorders_.log->Write(TextDelayLine(record, delay));
    }
    if (clock_.mode() == ClockMode::kManual) {
      return HoldInSimulatedTime(context, std::move(record), carry_out, reply,
                                 delay);
    }
    return HoldInRealTime(context, std::move(record), std::move(carry_out),
                          reply, delay);
  }
  const Ending ending = EndingOf(context->IsCancelled(), context->deadline());
  if (ending != Ending::kServe) {
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    // Not served: nothing is carried out, so nothing waits to be answered.
    std::chrono::nanoseconds none{0};
    reactor->Finish(*Conclude(record, ending, carry_out, reply, &none));
    return reactor;
  }
  FaultHit hit;
  const bool faulted =
      faults_.TakeFault(record.method, record.value, true, &hit);
  if (faulted && hit.kind == FaultKind::kRestart)
    return TakeDown(context, std::move(record), hit);
  const std::chrono::nanoseconds answer_in =
      CarryOut(record, faulted ? &hit : nullptr, carry_out);
  if (answer_in.count() > 0) {
    return AnswerLater(context, std::move(record), reply, answer_in);
  }
  // Taken only here: a call has one reactor, and AnswerLater may take it.
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(Deliver(record, reply));
  return reactor;
}

SimService::Ending SimService::EndingOf(
    bool cancelled, std::chrono::system_clock::time_point deadline) const {
  if (!cancelled) return Ending::kServe;
  // Our deadline is the caller's plus however long its headers took to
  // arrive after it reckoned their grpc-timeout, so under load the caller's
  // own cancel at its deadline can come first: one that close counts as it.
  constexpr std::chrono::milliseconds kLateHeaders{100};
  return !shutting_down_ &&
                 deadline <= std::chrono::system_clock::now() + kLateHeaders
             ? Ending::kDeadlinePassed
             : Ending::kCancelled;
}

std::optional<grpc::Status> SimService::Conclude(
    CommandRecord& record, Ending ending,
    const std::function<bool()>& carry_out, kpdentry::KpdCommonReply* reply,
    std::chrono::nanoseconds* answer_in) {
  *answer_in = std::chrono::nanoseconds(0);
  if (ending == Ending::kServe) {
    FaultHit hit;
    const bool faulted =
        faults_.TakeFault(record.method, record.value, false, &hit);
    *answer_in = CarryOut(record, faulted ? &hit : nullptr, carry_out);
    if (answer_in->count() > 0) return std::nullopt;
    return Deliver(record, reply);
  }
  // The caller gave up during the delay (its deadline passed, or it
  // cancelled), or the shutdown ended the call: a command nobody waits for
  // is not carried out. The history keeps the status as the caller's
  // runtime gave it; the text log says which it was.
  const bool late = ending == Ending::kDeadlinePassed;
  ++cancelled_;
  record.cancelled = true;
  EndAs(record, ending);
  record.why_cancelled = late ? "the caller's deadline passed, not carried out"
                         : record.code == grpc::StatusCode::UNAVAILABLE
                             ? "cancelled by the shutdown, not carried out"
                             : "cancelled by the caller, not carried out";
  Record(record);
  ++ended_;
  // A call past its deadline is answered as the caller's own runtime says
  // it (a held one on a manual clock, whose caller still waits); a
  // cancelled call's answer reaches nobody, or says what the shutdown did.
  if (late) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                        "Deadline Exceeded");
  }
  return grpc::Status::CANCELLED;
}

std::chrono::nanoseconds SimService::CarryOut(
    CommandRecord& record, const FaultHit* hit,
    const std::function<bool()>& carry_out) {
  if (hit == nullptr) {
    record.ok = true;
    record.state = carry_out();
  } else if (hit->kind == FaultKind::kRefuse) {
    // As the unit answers a command it cannot carry out.
    record.ok = true;
    record.state = false;
  } else {
    record.code = hit->code;
    record.message = hit->message;
  }
  const UnitProfile& profile = unit_.profile();
  std::chrono::nanoseconds answer_in{0};
  const auto found = profile.answer_ms.find(record.method);
  if (found != profile.answer_ms.end()) {
    answer_in += std::chrono::milliseconds(found->second);
  }
  if (hit == nullptr && profile.reset_answers_when_home &&
      record.method == ptz_protocol::kResetMethod) {
    answer_in += unit_.UntilHome();
  }
  return answer_in;
}

void SimService::EndAs(CommandRecord& record, Ending ending) const {
  if (ending == Ending::kDeadlinePassed) {
    record.code = grpc::StatusCode::DEADLINE_EXCEEDED;
    record.message = "Deadline Exceeded";
  } else if (shutting_down_) {
    record.code = grpc::StatusCode::UNAVAILABLE;
    record.message = kShutdownMessage;
  } else {
    record.code = grpc::StatusCode::CANCELLED;
    record.message = "CANCELLED";
  }
}

grpc::Status SimService::Unanswered(CommandRecord& record, Ending ending) {
  record.ok = false;
  EndAs(record, ending);
  Record(record);
  ++ended_;
  return grpc::Status(record.code, record.message);
}

grpc::Status SimService::Deliver(CommandRecord& record,
                                 kpdentry::KpdCommonReply* reply) {
  reply->set_state(record.state);
  Record(record);
  ++ended_;
  return record.ok ? grpc::Status::OK
                   : grpc::Status(record.code, record.message);
}

void SimService::Record(CommandRecord& record) {
  if (!record.ok) ++failed_;
  if (recorders_.log == nullptr && recorders_.history == nullptr) return;
  // Calls answered at once on gRPC's threads race each other and the
  // clock's steps: one read at t and kept after one read later would put
  // the history's time back.
  MutexLock lock(&record_mutex_);
  record.unit = unit_.State();
  record.t = clock_.Millis();
  // Its JSON made once for the JSON log and the history alike.
  KeptCall kept;
  if (recorders_.history != nullptr || recorders_.format == LogFormat::kJson) {
    kept = KeptCallOf(record);
  }
  if (recorders_.log != nullptr) {
    recorders_.log->Write(recorders_.format == LogFormat::kJson
                              ? kept.json + "\n"
                              : TextLine(record));
  }
  if (recorders_.history != nullptr) recorders_.history->Add(std::move(kept));
}

void SimService::RecordServiceEvent(bool serving,
                                    std::optional<std::int64_t> back_at) {
  MutexLock lock(&record_mutex_);
  if (!serving && recorded_down_) return;
  recorded_down_ = !serving;
  KeptCall kept = KeptServiceEventOf(serving, clock_.Millis(), back_at);
  if (recorders_.log != nullptr) {
    recorders_.log->Write(recorders_.format == LogFormat::kJson
                              ? kept.json + "\n"
                              : ServiceEventTextLine(serving, back_at));
  }
  if (recorders_.history != nullptr) recorders_.history->Add(std::move(kept));
}

grpc::ServerUnaryReactor* SimService::Move(grpc::CallbackServerContext* context,
                                           const char* method, Axis axis,
                                           const kpdentry::MoveRequest& request,
                                           kpdentry::KpdCommonReply* reply) {
  const std::int32_t direction = request.direction();
  return Handle(
      context, Command(method, Argument::kDirection, direction),
      [this, axis, direction] { return unit_.Move(axis, direction); }, reply);
}

grpc::ServerUnaryReactor* SimService::kpdPan(
    grpc::CallbackServerContext* context, const kpdentry::MoveRequest* request,
    kpdentry::KpdCommonReply* reply) {
  return Move(context, ptz_protocol::kPanMethod, Axis::kPan, *request, reply);
}

grpc::ServerUnaryReactor* SimService::kpdTilt(
    grpc::CallbackServerContext* context, const kpdentry::MoveRequest* request,
    kpdentry::KpdCommonReply* reply) {
  return Move(context, ptz_protocol::kTiltMethod, Axis::kTilt, *request, reply);
}

grpc::ServerUnaryReactor* SimService::kpdZoom(
    grpc::CallbackServerContext* context, const kpdentry::MoveRequest* request,
    kpdentry::KpdCommonReply* reply) {
  return Move(context, ptz_protocol::kZoomMethod, Axis::kZoom, *request, reply);
}

grpc::ServerUnaryReactor* SimService::kpdFocus(
    grpc::CallbackServerContext* context, const kpdentry::SintRequest* request,
    kpdentry::KpdCommonReply* reply) {
  const std::int64_t steps = request->multi();
  return Handle(
      context, Command(ptz_protocol::kFocusMethod, Argument::kSteps, steps),
      [this, steps] { return unit_.Focus(steps); }, reply);
}

grpc::ServerUnaryReactor* SimService::kpdLight(
    grpc::CallbackServerContext* context, const kpdentry::BoolRequest* request,
    kpdentry::KpdCommonReply* reply) {
  const bool on = request->state();
  return Handle(
      context, Command(ptz_protocol::kLightMethod, Argument::kLight, on),
      [this, on] { return unit_.Light(on); }, reply);
}

grpc::ServerUnaryReactor* SimService::kpdReset(
    grpc::CallbackServerContext* context,
    const kpdentry::KpdNullRequest* request, kpdentry::KpdCommonReply* reply) {
  return Handle(
      context,
      Command(ptz_protocol::kResetMethod, Argument::kDummy, request->dummy()),
      [this] { return unit_.Reset(); }, reply);
}

}  // namespace ptz_sim
