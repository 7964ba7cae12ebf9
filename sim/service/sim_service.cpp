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

// What gRPC answers a call its server's shutdown ends.
constexpr char kShutdownMessage[] = "Cancelling all calls";

// What the caller gave the call, as its grpc-timeout said: the real
// instant since it arrived is not the caller's time. A call with no
// deadline has the longest step the clock takes.
std::int64_t BudgetMsOf(std::chrono::system_clock::time_point deadline) {
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return SimClock::kMaxStepMs;
  }
  return std::min(
      SimClock::kMaxStepMs,
      CallerBudgetMs(std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::system_clock::now())));
}

// How long an answer `answer_in` away waits for a caller with `left_ms` of
// its budget to go: the whole time, or up to its deadline (*late).
std::chrono::nanoseconds AnswerWait(std::chrono::nanoseconds answer_in,
                                    std::int64_t left_ms, bool* late) {
  const std::chrono::nanoseconds left =
      std::chrono::milliseconds(std::max<std::int64_t>(0, left_ms));
  *late = answer_in >= left;
  return *late ? left : answer_in;
}

CommandRecord Command(const char* method, Argument kind, std::int64_t value) {
  CommandRecord record;
  record.method = method;
  record.kind = kind;
  record.value = value;
  return record;
}

}  // namespace

// A call whose answer waits out its delay on a timer, then (carried out)
// its answer time on another. Its caller may give up meanwhile (or the
// shutdown end it): a command not yet carried out is then not carried out.
class SimService::DelayedCall final : public grpc::ServerUnaryReactor {
 public:
  // `carried`: carried out already, only its answer waits `delay`.
  DelayedCall(SimService* service, grpc::CallbackServerContext* context,
              CommandRecord record, std::function<bool()> carry_out,
              kpdentry::KpdCommonReply* reply, std::chrono::nanoseconds delay,
              bool carried)
      : service_(service),
        context_(context),
        record_(std::move(record)),
        carry_out_(std::move(carry_out)),
        reply_(reply),
        holding_(!carried) {
    // Set before gRPC has the reactor, so before OnCancel can be called.
    if (carried) {
      Answer(delay);
    } else {
      alarm_.Set(std::chrono::system_clock::now() + delay,
                 [this](bool expired) { Expired(expired); });
    }
  }

  void OnCancel() override {
    cancelled_ = true;
    // Only an alarm that was set may be cancelled.
    if (holding_) alarm_.Cancel();
    if (answering_) answer_alarm_.Cancel();
  }

  void OnDone() override { delete this; }

 private:
  void Expired(bool expired) {
    const bool cancelled = !expired || context_->IsCancelled();
    std::chrono::nanoseconds answer_in{0};
    const std::optional<grpc::Status> status = service_->Conclude(
        record_, service_->EndingOf(cancelled, context_->deadline()),
        carry_out_, reply_, &answer_in);
    // Finish last: OnDone may delete this as soon as it is called.
    if (status.has_value()) {
      Finish(*status);
    } else {
      Answer(answer_in);
    }
  }

  void Answer(std::chrono::nanoseconds in) {
    answer_alarm_.Set(std::chrono::system_clock::now() + in,
                      [this](bool expired) { Answered(expired); });
    answering_ = true;
    // A cancel that came as the alarm was set may not have seen it.
    if (cancelled_) answer_alarm_.Cancel();
  }

  void Answered(bool expired) {
    if (!expired || context_->IsCancelled()) {
      Finish(service_->Unanswered(
          record_, service_->EndingOf(true, context_->deadline())));
    } else {
      Finish(service_->Deliver(record_, reply_));
    }
  }

  SimService* const service_;
  grpc::CallbackServerContext* const context_;
  CommandRecord record_;
  const std::function<bool()> carry_out_;
  kpdentry::KpdCommonReply* const reply_;
  const bool holding_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> answering_{false};
  grpc::Alarm alarm_;
  grpc::Alarm answer_alarm_;
};

// A held call in a run: carried out when the driver has moved the clock to
// its end, once the run waits, and answered then or, where the driver
// takes time to answer, at a second such time. Its caller may give up
// first: the call then ends at that moment, carried out only if it was.
class SimService::ScheduledCall final : public grpc::ServerUnaryReactor {
 public:
  // `budget_ms`: what the caller gave the call, from its arrival.
  ScheduledCall(SimService* service, grpc::CallbackServerContext* context,
                CommandRecord record, std::function<bool()> carry_out,
                kpdentry::KpdCommonReply* reply, std::int64_t at_ns,
                bool past_deadline, std::int64_t budget_ms, bool carried)
      : service_(service),
        context_(context),
        record_(std::move(record)),
        carry_out_(std::move(carry_out)),
        reply_(reply),
        budget_ms_(budget_ms),
        past_deadline_(past_deadline),
        carried_(carried) {
    // Set before gRPC has the reactor, so before OnCancel can be called.
    id_ = service_->driver_->At(
        at_ns, [this] { Reached(); }, ClockDriver::Seen::kAlready);
  }

  void OnCancel() override {
    cancelled_ = true;
    if (service_->driver_->Cancel(id_)) {
      End(service_->EndingOf(true, context_->deadline()));
    }
  }

  void OnDone() override {
    if (answered_) service_->driver_->CallEnds();
    delete this;
  }

 private:
  void Reached() {
    End(past_deadline_ ? Ending::kDeadlinePassed
                       : service_->EndingOf(context_->IsCancelled(),
                                            context_->deadline()));
  }

  // Finish last: OnDone may delete this as soon as it is called. Until
  // then the clock stays: the answer is on its way to a caller whose
  // threads look to the driver as if they waited on their own, and the
  // driver, which called us, looks again at once.
  void Answer(const grpc::Status& status) {
    service_->driver_->CallBegins();
    answered_ = true;
    Finish(status);
  }

  void End(Ending ending) {
    if (carried_) {
      Answer(ending == Ending::kServe ? service_->Deliver(record_, reply_)
                                      : service_->Unanswered(record_, ending));
      return;
    }
    std::chrono::nanoseconds answer_in{0};
    const std::optional<grpc::Status> status =
        service_->Conclude(record_, ending, carry_out_, reply_, &answer_in);
    if (status.has_value()) {
      Answer(*status);
      return;
    }
    // Carried out: the answer waits, within what the caller has left.
    carried_ = true;
    const std::int64_t spent = service_->clock_.Millis() - record_.received;
    const std::chrono::nanoseconds wait =
        AnswerWait(answer_in, budget_ms_ - spent, &past_deadline_);
    id_ = service_->driver_->At(
        service_->clock_.Nanos() + wait.count(), [this] { Reached(); },
        ClockDriver::Seen::kAlready);
    // A cancel that came meanwhile tried the time that had passed.
    if (cancelled_ && service_->driver_->Cancel(id_)) {
      End(service_->EndingOf(true, context_->deadline()));
    }
  }

  SimService* const service_;
  grpc::CallbackServerContext* const context_;
  CommandRecord record_;
  const std::function<bool()> carry_out_;
  kpdentry::KpdCommonReply* const reply_;
  const std::int64_t budget_ms_;
  bool past_deadline_;
  bool carried_;
  std::atomic<bool> cancelled_{false};
  bool answered_ = false;  // set before Finish(), so read by OnDone()
  std::atomic<std::uint64_t> id_{0};
};

// The call a restart fault took: it waits for the service's shutdown, or
// its caller, to end it, as a driver that crashed on it leaves it.
class SimService::DownCall final : public grpc::ServerUnaryReactor {
 public:
  explicit DownCall(SimService* service) : service_(service) {}

  void OnCancel() override {
    ++service_->ended_;
    Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, kShutdownMessage));
  }

  void OnDone() override { delete this; }

 private:
  SimService* const service_;
};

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
      faults_.HoldOf(record.method, ArgumentText(record));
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
    return new DelayedCall(this, context, std::move(record),
                           std::move(carry_out), reply, delay, false);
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
      faults_.TakeFault(record.method, ArgumentText(record), true, &hit);
  if (faulted && hit.kind == FaultKind::kRestart) return TakeDown(context, std::move(record), hit);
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

grpc::ServerUnaryReactor* SimService::AnswerLater(
    grpc::CallbackServerContext* context, CommandRecord record,
    kpdentry::KpdCommonReply* reply, std::chrono::nanoseconds answer_in) {
  if (clock_.mode() != ClockMode::kManual) {
    return new DelayedCall(this, context, std::move(record), nullptr, reply,
                           answer_in, true);
  }
  const std::int64_t budget_ms = BudgetMsOf(context->deadline());
  if (driver_ != nullptr) {
    bool late = false;
    const std::chrono::nanoseconds wait =
        AnswerWait(answer_in, budget_ms, &late);
    return new ScheduledCall(this, context, std::move(record), nullptr, reply,
                             clock_.Nanos() + wait.count(), late, budget_ms,
                             true);
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(AnswerOnTheClock(record, reply, answer_in, budget_ms));
  return reactor;
}

grpc::Status SimService::AnswerOnTheClock(CommandRecord& record,
                                          kpdentry::KpdCommonReply* reply,
                                          std::chrono::nanoseconds answer_in,
                                          std::int64_t left_ms) {
  bool late = false;
  const std::chrono::nanoseconds wait = AnswerWait(answer_in, left_ms, &late);
  // To the next whole millisecond: the clock moves in those.
  clock_.Advance((wait.count() + 999999) / 1000000);
  return late ? Unanswered(record, Ending::kDeadlinePassed)
              : Deliver(record, reply);
}

grpc::ServerUnaryReactor* SimService::TakeDown(
    grpc::CallbackServerContext* context, CommandRecord record,
    const FaultHit& hit) {
  ++cancelled_;
  record.cancelled = true;
  record.code = grpc::StatusCode::UNAVAILABLE;
  record.message = kShutdownMessage;
  record.why_cancelled = "the service went down as it came, not carried out";
  Record(record);
  if (!go_down_) {
    ++ended_;
    grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status(record.code, record.message));
    return reactor;
  }
  // Made before the service is asked to go down, which ends it.
  auto* call = new DownCall(this);
  go_down_(record.t, hit.down_ms, hit.home);
  return call;
}

grpc::ServerUnaryReactor* SimService::HoldInSimulatedTime(
    grpc::CallbackServerContext* context, CommandRecord record,
    const std::function<bool()>& carry_out, kpdentry::KpdCommonReply* reply,
    std::chrono::milliseconds hold) {
  const std::chrono::system_clock::time_point deadline = context->deadline();
  const std::int64_t budget_ms = BudgetMsOf(deadline);
  const bool past_deadline = hold.count() >= budget_ms;
  const std::int64_t step = past_deadline ? budget_ms : hold.count();
  if (driver_ != nullptr) {
    return new ScheduledCall(this, context, std::move(record), carry_out, reply,
                             clock_.Nanos() + step * 1000 * 1000, past_deadline,
                             budget_ms, false);
  }
  // A hold is at most an hour, a step at most a day; past the clock's
  // range the clock stays where it is.
  if (step > 0) clock_.Advance(step);
  std::chrono::nanoseconds answer_in{0};
  std::optional<grpc::Status> status =
      Conclude(record,
               past_deadline ? Ending::kDeadlinePassed
                             : EndingOf(context->IsCancelled(), deadline),
               carry_out, reply, &answer_in);
  if (!status.has_value()) {
    // Carried out; its answer waits within what the caller has left.
    status = AnswerOnTheClock(record, reply, answer_in, budget_ms - step);
  }
  grpc::ServerUnaryReactor* reactor = context->DefaultReactor();
  reactor->Finish(*status);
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
        faults_.TakeFault(record.method, ArgumentText(record), false, &hit);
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
  // Made once for the JSON log and the history alike.
  std::string json;
  if (recorders_.history != nullptr || recorders_.format == LogFormat::kJson) {
    json = JsonObject(record);
  }
  if (recorders_.log != nullptr) {
    recorders_.log->Write(
        recorders_.format == LogFormat::kJson ? json + "\n" : TextLine(record));
  }
  if (recorders_.history != nullptr) {
    recorders_.history->Add(record.method, std::move(json));
  }
}

void SimService::RecordServiceEvent(bool serving,
                                    std::optional<std::int64_t> back_at) {
  MutexLock lock(&record_mutex_);
  if (!serving && recorded_down_) return;
  recorded_down_ = !serving;
  const std::string json =
      ServiceEventObject(serving, clock_.Millis(), back_at);
  if (recorders_.log != nullptr) {
    recorders_.log->Write(recorders_.format == LogFormat::kJson
                              ? json + "\n"
                              : ServiceEventTextLine(serving, back_at));
  }
  // Kept under no method: only a listing of every call shows it.
  if (recorders_.history != nullptr) recorders_.history->Add("", json);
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
