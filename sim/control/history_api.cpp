#include "sim/control/history_api.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "sim/base/text.h"
#include "sim/control/call_pieces.h"
#include "sim/control/json_body.h"

namespace ptz_sim {
namespace {

// {"calls":[...],"dropped":D,"next":C}: the calls after `since` as the
// history holds them now, written out from the history a piece at a time,
// never copied whole nor held: a call let go while a slow client reads is
// not listed, and counts in "dropped", which is said last.
HttpResponse CallsAnswer(const CallHistory* history, const std::string& method,
                         std::uint64_t since) {
  const std::uint64_t next = history->last_position();
  auto pieces = std::make_shared<CallPieces>(history, method, since, next,
                                             CallPieces::Framing{"", "", ","});
  HttpResponse res;
  res.content_type = "application/json";
  res.stream = [history, pieces, next, stage = 0](std::string* out) mutable {
    if (stage == 2) return false;
    if (stage == 0) {
      *out = "{\"calls\":[";
      stage = 1;
    }
    if (!pieces->Next(out)) {
      *out += "],\"dropped\":" + std::to_string(history->dropped()) +
              ",\"next\":" + std::to_string(next) + "}";
      stage = 2;
    }
    return true;
  };
  return res;
}

}  // namespace

HttpResponse ListCalls(const ControlTargets& sim, const HttpRequest& req,
                       WaitSlots* waits) {
  std::string method;
  HttpResponse refusal;
  if (req.HasParam("method") &&
      !MethodValue(req.Param("method"), &method, &refusal)) {
    return refusal;
  }
  // Nineteen digits at most, as the cursor has always been read.
  std::uint64_t since = 0;
  const std::string text = req.Param("since");
  if (req.HasParam("since") &&
      (text.size() > 19 ||
       !ParseDigits(text, std::numeric_limits<std::uint64_t>::max(), &since))) {
    return JsonError(400, "since: a call number, 0 or more, got: " + text);
  }
  std::uint64_t wait_ms = 0;
  if (req.HasParam("wait_ms") &&
      !ParseDigits(req.Param("wait_ms"), kMaxWaitMs, &wait_ms)) {
    return JsonError(400, "wait_ms: how long to wait for a call, 0 to " +
                              std::to_string(kMaxWaitMs) +
                              " ms, got: " + req.Param("wait_ms"));
  }
  if (wait_ms == 0 || sim.history->HasAfter(method, since)) {
    return CallsAnswer(sim.history, method, since);
  }
  std::shared_ptr<void> place = waits->Take(method);
  if (place == nullptr) return WaitSlots::Refusal();
  HttpResponse res;
  // Each look starts where the last one ended, so a wait of a method whose
  // calls are rare costs each call one look, not one over the history.
  res.wait = [history = sim.history, method, since, looked = since, place,
              real_now = sim.real_now,
              until = sim.real_now() + std::chrono::milliseconds(wait_ms)](
                 HttpResponse* out) mutable {
    if (!history->HasAfter(method, looked, &looked) && real_now() < until) {
      return false;
    }
    *out = CallsAnswer(history, method, since);
    return true;
  };
  return res;
}

HttpResponse ClearCalls(const ControlTargets& sim) {
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
