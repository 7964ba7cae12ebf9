#include "history_api.h"

#include <cstdint>
#include <limits>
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
  const CallHistory::Listing listing = sim.history->List(method, since);
  // The entries are JSON already: joined, not parsed again.
  HttpResponse res;
  res.content_type = "application/json";
  res.body = "{\"calls\":[";
  for (std::size_t i = 0; i < listing.calls.size(); ++i) {
    if (i > 0) res.body += ',';
    res.body += *listing.calls[i];
  }
  res.body += "],\"dropped\":" + std::to_string(listing.dropped) + "}";
  return res;
}

HttpResponse ClearCalls(const ControlTargets& sim) {
  sim.history->Clear();
  return JsonOk();
}

}  // namespace ptz_sim
