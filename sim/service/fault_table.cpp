#include "fault_table.h"

#include <utility>

#include "driver_service.h"
#include "text.h"

namespace ptz_sim {
namespace {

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

// What is left of a fault once its failure is spent or cleared.
Fault DelayOnly(std::chrono::milliseconds delay) {
  Fault fault;
  fault.delay = delay;
  return fault;
}

// Sets `method`'s failure (or refusal) in *plan to `fault`'s, keeping the
// delay it has there.
void PutFailure(FaultPlan* plan, const std::string& method,
                const Fault& fault) {
  Fault& entry = (*plan)[method];
  const std::chrono::milliseconds delay = entry.delay;
  entry = fault;
  entry.fail = true;
  entry.delay = delay;
}

}  // namespace

FaultTable::FaultTable(FaultPlan initial)
    : initial_(std::move(initial)), plan_(initial_) {}

std::chrono::milliseconds FaultTable::DelayOf(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto fault = plan_.find(method);
  return fault == plan_.end() ? std::chrono::milliseconds(0)
                              : fault->second.delay;
}

bool FaultTable::TakeFault(const std::string& method,
                           const std::string& argument, FaultHit* hit) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = plan_.find(method);
  if (found == plan_.end() || !found->second.fail) return false;
  Fault& fault = found->second;
  if (fault.argument.has_value() && *fault.argument != argument) return false;
  if (fault.after > 0) {
    --fault.after;
    return false;
  }
  hit->refuse = fault.refuse;
  hit->code = fault.code;
  hit->message = fault.message;
  if (fault.times.has_value() && --*fault.times == 0) {
    fault = DelayOnly(fault.delay);
    Prune(method);
  }
  return true;
}

void FaultTable::SetFailure(const std::string& method, grpc::StatusCode code,
                            std::string message,
                            std::optional<std::uint64_t> times) {
  Fault fault;
  fault.code = code;
  fault.message = std::move(message);
  fault.times = times;
  SetFault(method, fault);
}

void FaultTable::SetFault(const std::string& method, const Fault& fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  PutFailure(&plan_, method, fault);
}

void FaultTable::ClearFailure(const std::string& method) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = plan_.find(method);
  if (found == plan_.end()) return;
  found->second = DelayOnly(found->second.delay);
  Prune(method);
}

void FaultTable::SetDelay(const std::string& method,
                          std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_[method].delay = delay;
  Prune(method);
}

void FaultTable::ClearDelay(const std::string& method) {
  SetDelay(method, std::chrono::milliseconds(0));
}

void FaultTable::ReplaceFailures(const FaultPlan& failures) {
  std::lock_guard<std::mutex> lock(mutex_);
  FaultPlan plan;
  for (const auto& [method, fault] : plan_) {
    if (fault.delay.count() > 0) plan[method].delay = fault.delay;
  }
  for (const auto& [method, fault] : failures) {
    if (fault.fail) PutFailure(&plan, method, fault);
  }
  plan_ = std::move(plan);
}

void FaultTable::ReplaceDelays(const FaultPlan& delays) {
  std::lock_guard<std::mutex> lock(mutex_);
  FaultPlan plan;
  for (const auto& [method, fault] : plan_) {
    if (!fault.fail) continue;
    plan[method] = fault;
    plan[method].delay = std::chrono::milliseconds(0);
  }
  for (const auto& [method, fault] : delays) {
    if (fault.delay.count() > 0) plan[method].delay = fault.delay;
  }
  plan_ = std::move(plan);
}

FaultPlan FaultTable::Snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return plan_;
}

void FaultTable::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  plan_ = initial_;
}

void FaultTable::Prune(const std::string& method) {
  const auto found = plan_.find(method);
  if (found != plan_.end() && !found->second.fail &&
      found->second.delay.count() == 0) {
    plan_.erase(found);
  }
}

}  // namespace ptz_sim
