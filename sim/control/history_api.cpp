#include "history_api.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "json_body.h"
#include "text.h"

namespace ptz_sim {

HttpResponse ListCalls(const ControlTargets& sim, const HttpRequest& req) {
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
  // The entries are JSON already, and shared with the history: written out
  // a piece at a time, never joined into a second copy of the history.
  auto listing = std::make_shared<const CallHistory::Listing>(
      sim.history->List(method, since));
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

HttpResponse ClearCalls(const ControlTargets& sim) {
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
