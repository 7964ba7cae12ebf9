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
#include <mutex>
#include <optional>
#include <string>

namespace ptz_sim {

// The longest injected message: ptzctl prints status messages up to this
// long intact.
inline constexpr std::size_t kMaxFailMessageBytes = 64 * 1024;
// The longest delay, an hour.
inline constexpr std::chrono::milliseconds kMaxDelay{3600 * 1000};

// What to do to one method's calls instead of serving them plainly.
struct Fault {
  bool fail = false;  // a failure (or a refusal) is set
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  // Calls left to fail, then the method answers normally again; none: every
  // call until the failure is cleared.
  std::optional<std::uint64_t> times;
  std::chrono::milliseconds delay{0};
  // With fail: answer OK with state false and leave the command undone, as
  // the unit answers at a limit, instead of failing with `code`.
  bool refuse = false;
  // With fail: only calls with this argument (as the journal spells it,
  // "on") count and fail; others are served.
  std::optional<std::string> argument;
  // With fail: this many of the calls that count are served first.
  std::uint64_t after = 0;
};

// What a fault does to a call that it hits.
struct FaultHit {
  bool refuse = false;  // answered OK, state false, not carried out
  grpc::StatusCode code = grpc::StatusCode::OK;  // otherwise, this failure
  std::string message;
};

// Keyed by method name, e.g. "kpdPan".
using FaultPlan = std::map<std::string, Fault>;

// "kpdPan", "pan" or "PAN" all name kpdPan; false for no method of the
// service.
bool MethodName(const std::string& text, std::string* method);
// "kpdPan kpdTilt ... kpdReset": the names MethodName() takes, for help and
// errors.
std::string MethodNames();
// False for a message too long to inject, with *why saying by how much
// ("70000 bytes; at most 65536 ...").
bool FailMessageFits(const std::string& message, std::string* why);
// A failure status: 1..16, or its name such as "UNAVAILABLE" (any case).
bool FailureCode(const std::string& text, grpc::StatusCode* code);
// The name of a status code, "UNAVAILABLE" for 14.
const char* CodeName(grpc::StatusCode code);

// Thread-safe: calls read it while the control plane changes it.
class FaultTable {
 public:
  explicit FaultTable(FaultPlan initial = {});

  // How long a call of `method` waits before it is answered.
  std::chrono::milliseconds DelayOf(const std::string& method) const;
  // Whether a call of `method` with `argument` (as the journal spells it)
  // is hit by a fault, and how, in *hit; a fault set for a number of calls,
  // or after a number, counts this one.
  bool TakeFault(const std::string& method, const std::string& argument,
                 FaultHit* hit);

  void SetFailure(const std::string& method, grpc::StatusCode code,
                  std::string message, std::optional<std::uint64_t> times);
  // Its failure or refusal, with whatever it matches; the delay stays.
  void SetFault(const std::string& method, const Fault& fault);
  void ClearFailure(const std::string& method);
  void SetDelay(const std::string& method, std::chrono::milliseconds delay);
  void ClearDelay(const std::string& method);

  // Every method's failure at once, under one lock: those of `failures`
  // (their fail, code, message and times), none for the others. Delays stay.
  void ReplaceFailures(const FaultPlan& failures);
  // Every method's delay at once: those of `delays`, none for the others.
  // Failures stay.
  void ReplaceDelays(const FaultPlan& delays);

  // What is set now, methods with neither failure nor delay left out.
  FaultPlan Snapshot() const;
  // Back to what the command line set.
  void Restore();

 private:
  // Drops the entry of `method` once it holds nothing. Under mutex_.
  void Prune(const std::string& method);

  const FaultPlan initial_;
  mutable std::mutex mutex_;
  FaultPlan plan_;
};

}  // namespace ptz_sim

#endif  // SIM_SERVICE_FAULT_TABLE_H_
