/*
 * Turns method names and status codes from text into what the table uses, and keeps the faults and
 * delays now set per method. A call comes twice: to HoldOf() when it arrives, then to TakeFault()
 * for its answer. Each takes the lock for itself, so the table may change between the two. Both
 * try the entries in order and spend their counts. A method left with nothing is pruned, and
 * initial_ stays untouched for Restore().
 */
#include "sim/service/fault_table.h"

#include <iterator>
#include <utility>

#include "protocol/driver_service.h"
#include "sim/base/text.h"

namespace ptz_sim {
namespace {

// Indexed by the status number, so the order is fixed, and OK keeps place 0 though it is no
// failure.
const char* const kCodeNames[] = {"OK",
                                  "CANCELLED",
                                  "UNKNOWN",
                                  "INVALID_ARGUMENT",
                                  "DEADLINE_EXCEEDED",
                                  "NOT_FOUND",
                                  "ALREADY_EXISTS",
                                  "PERMISSION_DENIED",
                                  "RESOURCE_EXHAUSTED",
                                  "FAILED_PRECONDITION",
                                  "ABORTED",
                                  "OUT_OF_RANGE",
                                  "UNIMPLEMENTED",
                                  "INTERNAL",
                                  "UNAVAILABLE",
                                  "DATA_LOSS",
                                  "UNAUTHENTICATED"};

}  // namespace

bool MethodName(const std::string& text, std::string* method) {
  const std::string lower = Lower(text);
  for (const ptz_protocol::Method& known : ptz_protocol::kMethods) {
    const std::string name = Lower(known.name);
    // For "pan" the second test makes "kpdpan", which matches; the caller gets the service's own
    // spelling, whatever case was typed.
    if (lower == name || "kpd" + lower == name) {
      *method = known.name;
      return true;
    }
  }
  return false;
}

std::string MethodNames() {
  std::string names;
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    names += (names.empty() ? "" : " ") + std::string(method.name);
  }
  return names;
}

std::string CodeNames() {
  std::string names;
  for (std::size_t code = 1; code < std::size(kCodeNames); ++code) {
    names += (names.empty() ? "" : " ") + std::string(kCodeNames[code]);
  }
  return names;
}

bool FailMessageFits(const std::string& message, std::string* why) {
  if (message.size() <= kMaxFailMessageBytes) return true;
  *why = std::to_string(message.size()) + " bytes; at most " +
         std::to_string(kMaxFailMessageBytes) +
         " are allowed, as much as ptzctl prints intact";
  return false;
}

bool FailureCode(const std::string& text, grpc::StatusCode* code) {
  // Five digits at most, as the flags have always taken them.
  std::uint64_t number = 0;
  const bool digits = text.size() <= 5 && ParseDigits(text, 16, &number);
  const std::string lower = Lower(text);
  // Starts at 1, so that neither "0" nor "OK" passes for a failure; "unavailable" matches at 14.
  for (int i = 1; i <= 16; ++i) {
    if ((digits && number == static_cast<std::uint64_t>(i)) ||
        lower == Lower(kCodeNames[i])) {
      *code = static_cast<grpc::StatusCode>(i);
      return true;
    }
  }
  return false;
}

const char* CodeName(grpc::StatusCode code) {
  const int number = static_cast<int>(code);
  return number >= 0 && number <= 16 ? kCodeNames[number] : "";
}

namespace {

bool Matches(const Fault& entry, std::int64_t argument) {
  return !entry.argument.has_value() || *entry.argument == argument;
}

// A method with neither entries nor a plain delay, which the table drops.
bool HoldsNothing(const MethodFaults& faults) {
  return faults.entries.empty() && faults.delay.count() == 0;
}

// Counts a call against `entry`, dropping it from *entries once spent.
void CountDown(std::vector<Fault>* entries,
               std::vector<Fault>::iterator entry) {
  // With times at 2, the first call leaves 1 and the second erases the entry, after which the
  // iterator is dead: callers copy what they need first. A count has to start at 1 or more, as 0
  // would wrap round.
  if (entry->times.has_value() && --*entry->times == 0) entries->erase(entry);
}

}  // namespace

FaultTable::FaultTable(FaultPlan initial)
    : initial_(std::move(initial)), plan_(initial_) {}

std::chrono::milliseconds FaultTable::HoldOf(const std::string& method,
                                             std::int64_t argument) {
  MutexLock lock(&mutex_);
  const auto found = plan_.find(method);
  if (found == plan_.end()) return std::chrono::milliseconds(0);
  std::vector<Fault>& entries = found->second.entries;
  // The answer is taken once the call is held; here it is only looked for,
  // as TakeFault() will find it, letting-by included.
  for (const Fault& entry : entries) {
    // An entry with calls still to let by is passed over but not counted here: TakeFault() counts
    // it, and doing both would count the call twice.
    if (entry.kind == FaultKind::kHoldOnly || !Matches(entry, argument) ||
        entry.after > 0) {
      continue;
    }
    // A driver that goes down as the call comes holds nothing.
    if (entry.kind == FaultKind::kRestart) return std::chrono::milliseconds(0);
    if (entry.delay.count() > 0) return entry.delay;
    // An answer without a hold of its own leaves the call to the hold-only entries and the plain
    // delay.
    break;
  }
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->kind != FaultKind::kHoldOnly || !Matches(*entry, argument)) {
      continue;
    }
    // With an after of 1, a hold of 200 ms and a plain delay of 50, the first call gets 50 and the
    // second 200.
    if (entry->after > 0) {
      --entry->after;
      continue;
    }
    const std::chrono::milliseconds hold = entry->delay;
    CountDown(&entries, entry);
    Prune(method);
    return hold;
  }
  return found->second.delay;
}

bool FaultTable::TakeFault(const std::string& method, std::int64_t argument,
                           bool may_restart, FaultHit* hit) {
  MutexLock lock(&mutex_);
  const auto found = plan_.find(method);
  if (found == plan_.end()) return false;
  std::vector<Fault>& entries = found->second.entries;
  for (auto entry = entries.begin(); entry != entries.end(); ++entry) {
    if (entry->kind == FaultKind::kHoldOnly || !Matches(*entry, argument)) {
      continue;
    }
    // Counted before may_restart is looked at, so a held call also uses up a restart entry's
    // after, though it cannot set the restart off.
    if (entry->after > 0) {
      --entry->after;
      continue;
    }
    // A held call is let by: it has not gone down as it came.
    if (entry->kind == FaultKind::kRestart && !may_restart) continue;
    hit->kind = entry->kind;
    hit->down_ms = entry->down_ms;
    hit->home = entry->home;
    hit->code = entry->code;
    hit->message = entry->message;
    // Comes after the copies into *hit, as it may erase the entry, and Prune() the whole method.
    CountDown(&entries, entry);
    Prune(method);
    return true;
  }
  return false;
}

void FaultTable::SetEntries(const std::string& method,
                            std::vector<Fault> entries) {
  MutexLock lock(&mutex_);
  plan_[method].entries = std::move(entries);
  Prune(method);
}

void FaultTable::ClearFailure(const std::string& method) {
  // Hold-only entries go as well, since they are in the same list.
  SetEntries(method, {});
}

void FaultTable::SetDelay(const std::string& method,
                          std::chrono::milliseconds delay) {
  MutexLock lock(&mutex_);
  plan_[method].delay = delay;
  Prune(method);
}

void FaultTable::ClearDelay(const std::string& method) {
  SetDelay(method, std::chrono::milliseconds(0));
}

void FaultTable::ReplaceFailures(const FaultPlan& plan) {
  MutexLock lock(&mutex_);
  for (auto& [method, faults] : plan_) faults.entries.clear();
  for (const auto& [method, faults] : plan) {
    // A method with only a delay in plan gets an empty list here, and PruneAll() drops it if it
    // has no delay in the table.
    plan_[method].entries = faults.entries;
  }
  PruneAll();
}

void FaultTable::ReplaceDelays(const FaultPlan& plan) {
  MutexLock lock(&mutex_);
  for (auto& [method, faults] : plan_) faults.delay = {};
  for (const auto& [method, faults] : plan) plan_[method].delay = faults.delay;
  PruneAll();
}

FaultPlan FaultTable::Snapshot() const {
  MutexLock lock(&mutex_);
  // A copy with times and after as the calls have left them, not as they were set.
  return plan_;
}

void FaultTable::Restore() {
  MutexLock lock(&mutex_);
  // Brings back spent entries and full counts too, since calls are counted only in plan_.
  plan_ = initial_;
}

void FaultTable::PruneAll() {
  for (auto faults = plan_.begin(); faults != plan_.end();) {
    faults =
        HoldsNothing(faults->second) ? plan_.erase(faults) : std::next(faults);
  }
}

void FaultTable::Prune(const std::string& method) {
  const auto found = plan_.find(method);
  if (found != plan_.end() && HoldsNothing(found->second)) plan_.erase(found);
}

}  // namespace ptz_sim
