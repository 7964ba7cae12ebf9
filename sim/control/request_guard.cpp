#include "sim/control/request_guard.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>

#include "sim/base/text.h"
#include "sim/control/json_body.h"

namespace ptz_sim {
namespace {

// Whether a Host header names this machine's loopback: a loopback name or
// address, any case, then at most a port in digits; nothing else.
bool IsLoopbackHost(const std::string& host) {
  const std::string lower = Lower(host);
  for (const char* name : {"localhost", "127.0.0.1", "[::1]"}) {
    const std::string prefix(name);
    if (lower.rfind(prefix, 0) != 0) continue;
    const std::string rest = lower.substr(prefix.size());
    if (rest.empty()) return true;
    std::uint64_t port = 0;
    return rest[0] == ':' && rest.size() <= 6 &&
           ParseDigits(rest.substr(1), 65535, &port);
  }
  return false;
}

// The media type of a Content-Type header, without its parameters.
std::string MediaType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](unsigned char c) { return std::isspace(c); }),
             type.end());
  return Lower(type);
}

// How many times `name` stands among the headers, in any case.
std::size_t Count(const HttpFields& headers, const std::string& name) {
  const std::string lower = Lower(name);
  return static_cast<std::size_t>(std::count_if(
      headers.begin(), headers.end(),
      [&lower](const auto& f) { return Lower(f.first) == lower; }));
}

}  // namespace

bool RequestRefused(const HttpRequest& req, int http_port, int watch_port,
                    HttpResponse* refusal) {
  // The server refuses a larger body before reading it; this holds for
  // any server.
  if (req.body.size() > kMaxControlBodyBytes) {
    *refusal =
        JsonError(413, "the body is over " +
                           std::to_string(kMaxControlBodyBytes) + " bytes");
    return true;
  }
  // Two of a header that decides what is served leave it to whoever reads
  // first: each must come once.
  for (const char* name : {"Host", "Origin", "Content-Type"}) {
    if (Count(req.headers, name) > 1) {
      *refusal = JsonError(
          400, std::string("more than one ") + name + " header: send it once");
      return true;
    }
  }
  // A page elsewhere may resolve its own name to 127.0.0.1 (DNS
  // rebinding): what it sends still names that host, not ours.
  const std::string host = req.Header("Host");
  if (!IsLoopbackHost(host)) {
    *refusal = JsonError(
        403,
        "the Host header must name this machine's loopback (localhost, "
        "127.0.0.1 or [::1], with a port or none), not \"" +
            host + "\"");
    return true;
  }
  // Pages on other origins may not read either: what they could read (the
  // calls, the state) or hold (the places of the waits) is our clients'.
  // A browser says where a request comes from in Origin or Sec-Fetch-Site;
  // programs send neither.
  if (req.HasHeader("Origin")) {
    const std::string origin = Lower(req.Header("Origin"));
    const auto own = [&origin](int port) {
      const std::string suffix = ":" + std::to_string(port);
      return port != 0 && (origin == "http://localhost" + suffix ||
                           origin == "http://127.0.0.1" + suffix ||
                           origin == "http://[::1]" + suffix);
    };
    if (!own(http_port) && !own(watch_port)) {
      *refusal = JsonError(
          403, "the Origin " + req.Header("Origin") +
                   " is not ptz-sim's own: it answers its own page and "
                   "programs, which send no Origin");
      return true;
    }
  }
  const std::string site = Lower(req.Header("Sec-Fetch-Site"));
  if (site == "cross-site" || site == "same-site") {
    *refusal = JsonError(403, "Sec-Fetch-Site: " + site +
                                  ": ptz-sim answers its own page and "
                                  "programs, not other sites' pages");
    return true;
  }
  const bool changes =
      req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  if (!changes) return false;
  // A form on another site can post text or form data without asking
  // first; JSON it cannot.
  const bool has_body =
      req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (has_body && MediaType(req.Header("Content-Type")) != "application/json") {
    *refusal = JsonError(
        415, "changes must be sent as Content-Type: application/json");
    return true;
  }
  return false;
}

}  // namespace ptz_sim
