// The faults and delays ptz-sim injects, per method: set on its command line
// and changed while it runs through the control plane. The same names,
// codes and bounds whichever way they come.
#ifndef SIM_SERVICE_FAULT_TABLE_H_
#define SIM_SERVICE_FAULT_TABLE_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/base/mutex.h"

namespace ptz_sim {

// The longest injected message: ptzctl prints status messages up to this
// long intact.
inline constexpr std::size_t kMaxFailMessageBytes = 64 * 1024;
// The longest delay, an hour.
inline constexpr std::chrono::milliseconds kMaxDelay{3600 * 1000};

// What an entry does to a call it takes, the first thing known of it: holds
// it and no more (it is then answered as it would be without), fails it
// with a status, answers it refused (OK, state false, not carried out, as
// the unit answers at a limit), or takes the service down as it comes (a
// driver that crashes on it).
enum class FaultKind { kHoldOnly, kFail, kRefuse, kRestart };

// One entry of a method's faults: its kind, a hold (alone, or before a
// failure or a refusal), and which of the method's calls it takes.
struct Fault {
  FaultKind kind = FaultKind::kHoldOnly;
  // With kFail: the status the call ends with.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // Calls left to take, then the entry is spent; none: every call until it
  // is cleared.
  std::optional<std::uint64_t> times;
  // How long a call it takes waits before it is answered.
  std::chrono::milliseconds delay{0};
  // Only calls that carry this argument count (a direction's number, 1 for
  // a lamp on or a reset's true, the focus steps); others are left to the
  // next entry.
  std::optional<std::int64_t> argument;
  // This many of the calls that count are let by first.
  std::uint64_t after = 0;
  // With kRestart: the service is back once the clock has moved on
  // `down_ms` (homed with `home`); the call ends as the calls in flight do.
  std::int64_t down_ms = 0;
  bool home = false;
};

// What one method's calls meet: its entries, tried in the order they were
// set, and its plain delay, which holds every call no entry holds.
struct MethodFaults {
  std::vector<Fault> entries;
  std::chrono::milliseconds delay{0};
};

// What a fault does to a call that it hits.
struct FaultHit {
  FaultKind kind = FaultKind::kFail;  // never kHoldOnly: a hold is no hit
  std::int64_t down_ms = 0;           // with kRestart
  bool home = false;
  grpc::StatusCode code = grpc::StatusCode::OK;  // with kFail
  std::string message;
};

// Keyed by method name, e.g. "kpdPan".
using FaultPlan = std::map<std::string, MethodFaults>;

// "kpdPan", "pan" or "PAN" all name kpdPan; false for no method of the
// service.
bool MethodName(const std::string& text, std::string* method);
// "kpdPan kpdTilt ... kpdReset": the names MethodName() takes, for help and
// errors.
std::string MethodNames();

// Every failure status code's name, 1 to 16, space-separated.
std::string CodeNames();
// False for a message too long to inject, with *why saying by how much
// ("70000 bytes; at most 65536 ...").
bool FailMessageFits(const std::string& message, std::string* why);
// A failure status: 1..16, or its name such as "UNAVAILABLE" (any case).
bool FailureCode(const std::string& text, grpc::StatusCode* code);
// The name of a status code, "UNAVAILABLE" for 14.
const char* CodeName(grpc::StatusCode code);

// Thread-safe: calls read it while the control plane changes it.
//
// A call first asks how long it is held, when it arrives: the hold of the
// failure or refusal that would answer it, or else of the first hold-only
// entry it matches (which counts it then), or else the plain delay. Once
// held it asks for its answer: the first failure or refusal it matches,
// which counts it. An entry still letting calls by (`after`) counts the
// call and leaves it to the entries after it. A restart entry takes only a
// call that is not held: one it would answer is held by nothing.
class FaultTable {
 public:
  explicit FaultTable(FaultPlan initial = {});

  // How long a call of `method` that carries `argument` waits before it is
  // answered.
  std::chrono::milliseconds HoldOf(const std::string& method,
                                   std::int64_t argument);
  // Whether a call of `method` with `argument` is answered by a failure,
  // refusal or (with `may_restart`, for a call not held) restart, and how,
  // in *hit. Without `may_restart` a restart entry only counts the calls it
  // lets by.
  bool TakeFault(const std::string& method, std::int64_t argument,
                 bool may_restart, FaultHit* hit);

  // `method`'s entries, in the order to try them; its plain delay stays.
  void SetEntries(const std::string& method, std::vector<Fault> entries);
  void ClearFailure(const std::string& method);
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  void ClearDelay(const std::string& method);

  // Every method's entries at once, under one lock: those of `plan`, none
  // for the others. Plain delays stay.
  void ReplaceFailures(const FaultPlan& plan);
  // Every method's plain delay at once: those of `plan`, none for the
  // others. Entries stay as they are.
  void ReplaceDelays(const FaultPlan& plan);

  // What is set now, methods with neither entries nor delay left out.
  FaultPlan Snapshot() const;
  // Back to what the command line set.
  void Restore();

 private:
  // Drops the entry of `method` once it holds nothing.
  void Prune(const std::string& method) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Every method's, likewise.
  void PruneAll() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  const FaultPlan initial_;
  mutable Mutex mutex_;
  FaultPlan plan_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace ptz_sim

#endif  // SIM_SERVICE_FAULT_TABLE_H_
