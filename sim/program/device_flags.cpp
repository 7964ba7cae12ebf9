/*
 * Reads the values of the flags that shape the simulated device into SimOptions. Each setter
 * parses into local variables first and touches *options only after its last check, so a rejected
 * value leaves the options as they were and puts the reason in *error. Faults are stored by method
 * in two independent parts, a list of entries and a delay. Setting the entries replaces that
 * method's whole list, so the order of the flags decides which entries remain.
 */
#include "sim/program/device_flags.h"

#include <chrono>
#include <cstdint>
#include <string>

#include "sim/base/descriptor.h"
#include "sim/base/text.h"
#include "sim/control/body_bound.h"
#include "sim/control/fault_json.h"
#include "sim/control/unit_profile_json.h"

namespace ptz_sim {
namespace {

// The method before '=' in `value` of --fail or --delay, and what follows.
bool MethodAndRest(const std::string& flag, const std::string& value,
                   std::string* method, std::string* rest, std::string* error) {
  // Splits at the first '=', so a message may hold more of them: "pan=14:a=b" gives the method
  // "pan" and the rest "14:a=b".
  const size_t at = value.find('=');
  if (at == std::string::npos || !MethodName(value.substr(0, at), method)) {
    *error = flag + ": expected METHOD=" +
             (flag == "--fail" ? "CODE[:MESSAGE]" : "MS") +
             " with METHOD one of " + MethodNames() + ", got: " + value;
    return false;
  }
  *rest = value.substr(at + 1);
  return true;
}

// The file a flag names, read whole up to `max` bytes; false, saying why
// (`bound` after the bound), when it cannot be read or is longer.
bool ReadFlagFile(const std::string& flag, const std::string& path,
                  std::size_t max, const char* bound, std::string* text,
                  std::string* error) {
  if (!ReadBounded(path, max, text)) {
    *error = flag + ": cannot read " + path;
    return false;
  }
  // A file that is too long is recognised by the size of the text, apart from a failed read, and
  // so gets its own message. Exactly `max` bytes still pass.
  if (text->size() > max) {
    *error = flag + ": " + path + " is longer than " + std::to_string(max) +
             " bytes" + bound;
    return false;
  }
  return true;
}

}  // namespace

bool SetFail(const std::string& flag, const std::string& value,
             SimOptions* options, std::string* error) {
  std::string method;
  std::string rest;
  if (!MethodAndRest(flag, value, &method, &rest, error)) return false;
  // Only the first colon separates: "UNAVAILABLE:lamp: off" has the message "lamp: off". With no
  // colon, substr(0, npos) below takes the whole rest as the code and the message is empty.
  const size_t colon = rest.find(':');
  Fault fault;
  if (!FailureCode(rest.substr(0, colon), &fault.code)) {
    *error =
        "--fail: not a failure status code (1-16 or a name such as "
        "UNAVAILABLE): " +
        rest.substr(0, colon);
    return false;
  }
  fault.kind = FaultKind::kFail;
  fault.message = colon == std::string::npos ? "" : rest.substr(colon + 1);
  std::string why;
  if (!FailMessageFits(fault.message, &why)) {
    *error = "--fail: the message is " + why;
    return false;
  }
  // Replaces the list instead of adding to it: after --fail and --refuse for one method, the later
  // flag counts. A delay set for the method stays.
  options->faults[method].entries = {fault};
  return true;
}

bool SetDelay(const std::string& flag, const std::string& value,
              SimOptions* options, std::string* error) {
  std::string method;
  std::string rest;
  if (!MethodAndRest(flag, value, &method, &rest, error)) return false;
  std::uint64_t ms = 0;
  if (!ParseDigits(rest, kMaxDelay.count(), &ms)) {
    *error = "--delay: not a delay in milliseconds: " + rest;
    return false;
  }
  // Sets the delay alone, so it combines with --fail, --refuse or --faults for the same method in
  // either order.
  options->faults[method].delay =
      std::chrono::milliseconds(static_cast<std::int64_t>(ms));
  return true;
}

bool SetRefuse(const std::string& /*flag*/, const std::string& value,
               SimOptions* options, std::string* error) {
  std::string method;
  if (!MethodName(value, &method)) {
    *error = "--refuse: expected METHOD, one of " + MethodNames() +
             ", got: " + value;
    return false;
  }
  // A refusal needs only its kind; code and message keep the defaults of Fault.
  Fault refusal;
  refusal.kind = FaultKind::kRefuse;
  options->faults[method].entries = {refusal};
  return true;
}

bool SetFaults(const std::string& flag, const std::string& value,
               SimOptions* options, std::string* error) {
  std::string text;
  if (!ReadFlagFile(flag, value, kMaxControlBodyBytes,
                    " (what PUT /api/faults takes)", &text, error)) {
    return false;
  }
  FaultPlan plan;
  std::string why;
  // The whole text is parsed into a plan of its own before anything is merged, so an error late in
  // the file does not leave half of its methods set.
  if (!FaultPlanOf(text, &plan, &why)) {
    *error = flag + ": " + value + ": " + why;
    return false;
  }
  // Methods the file does not name keep what earlier flags gave them. Only the entries are moved
  // over, so a delay from --delay remains.
  for (auto& [method, faults] : plan) {
    options->faults[method].entries = std::move(faults.entries);
  }
  return true;
}

bool SetUnit(const std::string& flag, const std::string& value,
             SimOptions* options, std::string* error) {
  std::string text;
  if (!ReadFlagFile(flag, value, kMaxUnitProfileBytes, "", &text, error)) {
    return false;
  }
  UnitProfile profile;
  std::string why;
  if (!UnitProfileOf(text, &profile, &why)) {
    *error = flag + ": " + value + ": " + why;
    return false;
  }
  // The parser was given the text alone, so the path is added here. A second --unit then replaces
  // the whole profile, path included.
  profile.file = value;
  options->unit = std::move(profile);
  return true;
}

}  // namespace ptz_sim
