// ptz-sim's driver service: the generated callback server base over a
// simulated unit, with one log line per command and faults injected on
// request.
//
// Callbacks, not the synchronous base: no call holds a thread, so a client's
// legal burst of calls (HTTP/2 lets it open many before it has the limit) is
// carried out whole instead of meeting a thread cap, and a delayed answer
// waits on a timer.
#ifndef SIM_SERVICE_SIM_SERVICE_H_
#define SIM_SERVICE_SIM_SERVICE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kes_ptz_driver_entry.grpc.pb.h"
#include "sim/base/mutex.h"
#include "sim/clock/clock_driver.h"
#include "sim/clock/sim_clock.h"
#include "sim/history/call_history.h"
#include "sim/log/command_log.h"
#include "sim/log/log_writer.h"
#include "sim/service/fault_table.h"
#include "sim/unit/ptz_unit.h"

namespace ptz_sim {

// Where each answered call is told; either may be absent.
struct CallRecorders {
  LogWriter* log = nullptr;
  LogFormat format = LogFormat::kText;
  CallHistory* history = nullptr;
};

// What a caller gave its call, in whole milliseconds, from what was left of
// its deadline when the call reached us: rounded up to the step gRPC sends a
// timeout in (1 ms under 1 s, 10 ms under 10 s, 100 ms under 100 s, 1 s
// beyond), so the real time the call took to get here, under load too, is
// not taken from the caller.
std::int64_t CallerBudgetMs(std::chrono::microseconds left);

// What gRPC answers a call its server's shutdown ends.
inline constexpr char kShutdownMessage[] = "Cancelling all calls";

class SimService final : public kpdentry::KesPtzDriverEntry::CallbackService {
 public:
  // `faults` is read at every call and may change meanwhile; `clock` gives
  // each call its "t", and a manual one is moved on by a delayed call's hold.
  SimService(PtzUnit& unit, FaultTable& faults, SimClock& clock,
             CallRecorders recorders);

  grpc::ServerUnaryReactor* kpdPan(grpc::CallbackServerContext* context,
                                   const kpdentry::MoveRequest* request,
                                   kpdentry::KpdCommonReply* reply) override;
  grpc::ServerUnaryReactor* kpdTilt(grpc::CallbackServerContext* context,
                                    const kpdentry::MoveRequest* request,
                                    kpdentry::KpdCommonReply* reply) override;
  grpc::ServerUnaryReactor* kpdZoom(grpc::CallbackServerContext* context,
                                    const kpdentry::MoveRequest* request,
                                    kpdentry::KpdCommonReply* reply) override;
  grpc::ServerUnaryReactor* kpdFocus(grpc::CallbackServerContext* context,
                                     const kpdentry::SintRequest* request,
                                     kpdentry::KpdCommonReply* reply) override;
  grpc::ServerUnaryReactor* kpdLight(grpc::CallbackServerContext* context,
                                     const kpdentry::BoolRequest* request,
                                     kpdentry::KpdCommonReply* reply) override;
  grpc::ServerUnaryReactor* kpdReset(grpc::CallbackServerContext* context,
                                     const kpdentry::KpdNullRequest* request,
                                     kpdentry::KpdCommonReply* reply) override;

  // In a run: a held call is a deadline `driver` moves the clock to once
  // the run waits, and every call in hand keeps the clock where it is.
  // Before the first call.
  void DriveHoldsBy(ClockDriver* driver) { driver_ = driver; }

  // Where a restart fault takes the service down: down at `at_ms` on the
  // clock, back `down_ms` later. Called on the call's thread, which must
  // not wait for the service to go down. Before the first call; without
  // it, the call just ends as the calls in flight do.
  using GoDown =
      std::function<void(std::int64_t at_ms, std::int64_t down_ms, bool home)>;
  void GoDownBy(GoDown go_down) { go_down_ = std::move(go_down); }

  // From now on a call cancelled before it is carried out was cancelled by
  // the shutdown, not by its caller.
  void BeginShutdown() { shutting_down_ = true; }
  // Calls are the callers' to cancel again: the service is back.
  void EndShutdown() { shutting_down_ = false; }

  // The service going down (back at `back_at`, where it comes back by
  // itself) or coming back, logged and kept among the calls at its time.
  void RecordServiceEvent(bool serving, std::optional<std::int64_t> back_at);

  // Commands answered so far, faulted ones included, and commands received
  // but cancelled before they were carried out.
  std::uint64_t served() const { return received_ - cancelled_; }
  std::uint64_t received() const { return received_.load(); }
  std::uint64_t cancelled() const { return cancelled_.load(); }
  // Answered with a failure, or ended unanswered.
  std::uint64_t failed() const { return failed_.load(); }
  // Received and not yet answered or ended: held, or in hand.
  std::uint64_t in_flight() const { return received_ - ended_; }

 private:
  class DelayedCall;
  class ScheduledCall;
  class DownCall;

  // Carries the command out (unless its call was cancelled or a fault
  // answers it), logs it, and answers it; at once, or after its delay.
  grpc::ServerUnaryReactor* Handle(grpc::CallbackServerContext* context,
                                   CommandRecord record,
                                   std::function<bool()> carry_out,
                                   kpdentry::KpdCommonReply* reply);
  // How a call ends: carried out (unless a fault answers it), or not,
  // because it was cancelled or its caller's deadline passed.
  enum class Ending { kServe, kCancelled, kDeadlinePassed };
  // A call `cancelled` by gRPC, as its caller saw it: timed out once
  // `deadline` (the caller's) has passed, otherwise cancelled.
  Ending EndingOf(bool cancelled,
                  std::chrono::system_clock::time_point deadline) const;
  // What the command comes to, logged and kept: the answer, or none yet
  // when the call was carried out and its answer waits *answer_in (the
  // driver's answer time), after which Deliver() or Unanswered() ends it.
  // A held call's: its fault is taken then, a restart passed over.
  std::optional<grpc::Status> Conclude(CommandRecord& record, Ending ending,
                                       const std::function<bool()>& carry_out,
                                       kpdentry::KpdCommonReply* reply,
                                       std::chrono::nanoseconds* answer_in);
  // A call served: carried out unless `hit` answers it. Returns how long
  // its answer waits: the profile's answer time for the method, and a
  // reset's travel home where the profile answers it once home.
  std::chrono::nanoseconds CarryOut(CommandRecord& record, const FaultHit* hit,
                                    const std::function<bool()>& carry_out);
  // A call carried out, answered: logged, kept and sent.
  grpc::Status Deliver(CommandRecord& record, kpdentry::KpdCommonReply* reply);
  // A call carried out whose caller gave up (or the shutdown ended it)
  // while its answer waited: kept as the caller saw it end.
  grpc::Status Unanswered(CommandRecord& record, Ending ending);
  // The status of a call ended unanswered, as its caller sees it: its
  // deadline passed, the shutdown ended it, or it cancelled.
  void EndAs(CommandRecord& record, Ending ending) const;
  // On a manual clock with no run: the clock moved on by the answer's wait
  // (up to the deadline of a caller with `left_ms` to go), then answered.
  grpc::Status AnswerOnTheClock(CommandRecord& record,
                                kpdentry::KpdCommonReply* reply,
                                std::chrono::nanoseconds answer_in,
                                std::int64_t left_ms);
  // A call carried out, its answer `answer_in` away: on a timer, on the
  // run's clock, or on a manual clock moved on at once.
  grpc::ServerUnaryReactor* AnswerLater(grpc::CallbackServerContext* context,
                                        CommandRecord record,
                                        kpdentry::KpdCommonReply* reply,
                                        std::chrono::nanoseconds answer_in);
  // A call a restart fault takes: kept as ended by the service going down,
  // and answered as that ends the calls in flight.
  grpc::ServerUnaryReactor* TakeDown(grpc::CallbackServerContext* context,
                                     CommandRecord record, const FaultHit& hit);
  void Record(CommandRecord& record);
  // A delay on a manual clock: the clock moves on by the hold, or by what
  // is left of the caller's deadline when the hold reaches it (then the
  // call is answered as the caller sees its deadline pass): at once, or,
  // in a run, when the driver moves the clock there.
  grpc::ServerUnaryReactor* HoldInSimulatedTime(
      grpc::CallbackServerContext* context, CommandRecord record,
      const std::function<bool()>& carry_out, kpdentry::KpdCommonReply* reply,
      std::chrono::milliseconds hold);
  // A delay on a real clock: waited out on a timer (gRPC's alarm), not a
  // thread; a caller that gives up meanwhile has its command dropped.
  grpc::ServerUnaryReactor* HoldInRealTime(grpc::CallbackServerContext* context,
                                           CommandRecord record,
                                           std::function<bool()> carry_out,
                                           kpdentry::KpdCommonReply* reply,
                                           std::chrono::milliseconds hold);
  grpc::ServerUnaryReactor* Move(grpc::CallbackServerContext* context,
                                 const char* method, Axis axis,
                                 const kpdentry::MoveRequest& request,
                                 kpdentry::KpdCommonReply* reply);

  PtzUnit& unit_;
  FaultTable& faults_;
  SimClock& clock_;
  ClockDriver* driver_ = nullptr;
  GoDown go_down_;
  const CallRecorders recorders_;
  // Held from reading a call's unit and time to keeping it, so that the
  // history and the log hold calls in the order of their time.
  Mutex record_mutex_;
  // Whether the last service event recorded was a "down": a restart while
  // down moves its return, and records no second one.
  bool recorded_down_ ABSL_GUARDED_BY(record_mutex_) = false;
  std::atomic<bool> shutting_down_{false};
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> cancelled_{0};
  std::atomic<std::uint64_t> ended_{0};
  std::atomic<std::uint64_t> failed_{0};
};

}  // namespace ptz_sim

#endif  // SIM_SERVICE_SIM_SERVICE_H_
