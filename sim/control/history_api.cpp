#include "history_api.h"

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "json_body.h"
#include "text.h"

namespace ptz_sim {
namespace {

// {"calls":[...],"dropped":D,"next":C}. The entries are JSON already, and
// shared with the history: written out a piece at a time, never joined into
// a second copy of the history.
HttpResponse CallsAnswer(CallHistory::Listing listing_value) {
  auto listing =
      std::make_shared<const CallHistory::Listing>(std::move(listing_value));
  HttpResponse res;
  res.content_type = "application/json";
  res.stream = [listing, next = std::size_t{0},
                stage = 0](std::string* out) mutable {
    constexpr std::size_t kPiece = 64 * 1024;
    if (stage == 2) return false;
    if (stage == 0) {
      *out = "{\"calls\":[";
      stage = 1;
    }
    const auto& calls = listing->calls;
    while (next < calls.size() && out->size() < kPiece) {
      if (next > 0) *out += ',';
      *out += *calls[next++];
    }
    if (next == calls.size()) {
      *out += "],\"dropped\":" + std::to_string(listing->dropped) +
              ",\"next\":" + std::to_string(listing->next) + "}";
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
    return CallsAnswer(sim.history->List(method, since));
  }
  std::shared_ptr<void> place = waits->Take();
  if (place == nullptr) return WaitSlots::Refusal();
  HttpResponse res;
  res.wait = [history = sim.history, method, since, place,
              until = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(wait_ms)](HttpResponse* out) {
    if (!history->HasAfter(method, since) &&
        std::chrono::steady_clock::now() < until) {
      return false;
    }
    *out = CallsAnswer(history->List(method, since));
    return true;
  };
  return res;
}

HttpResponse ClearCalls(const ControlTargets& sim) {
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
