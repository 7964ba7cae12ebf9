// The calls of the service that wait: held (a fault's delay, in real or
// simulated time), answered later (the unit's answer time), or left to the
// shutdown of a service going down. Each a reactor of gRPC's callback API.
#include <grpcpp/alarm.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "protocol/driver_service.h"
#include "sim/service/sim_service.h"

namespace ptz_sim {
namespace {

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

grpc::ServerUnaryReactor* SimService::HoldInRealTime(
    grpc::CallbackServerContext* context, CommandRecord record,
    std::function<bool()> carry_out, kpdentry::KpdCommonReply* reply,
    std::chrono::milliseconds hold) {
  return new DelayedCall(this, context, std::move(record), std::move(carry_out),
                         reply, hold, false);
}

}  // namespace ptz_sim
