#include "request_guard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "json_body.h"
#include "text.h"

namespace ptz_sim {
namespace {

// The host part of a Host header: "localhost" of "localhost:48058",
// "[::1]" of "[::1]:48058".
std::string HostName(const std::string& host) {
  const std::size_t colon = host.rfind(':');
  const bool has_port =
      colon != std::string::npos && host.find(']', colon) == std::string::npos;
  return Lower(has_port ? host.substr(0, colon) : host);
}

bool IsLoopbackName(const std::string& host) {
  const std::string name = HostName(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// The media type of a Content-Type header, without its parameters.
std::string MediaType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](unsigned char c) { return std::isspace(c); }),
             type.end());
  return Lower(type);
}

}  // namespace

bool RequestRefused(const HttpRequest& req, int http_port,
                    HttpResponse* refusal) {
  // The server refuses a larger body before reading it; this holds for
  // any server.
  if (req.body.size() > kMaxControlBodyBytes) {
    *refusal =
        JsonError(413, "the body is over " +
                           std::to_string(kMaxControlBodyBytes) + " bytes");
    return true;
  }
  // A page elsewhere may resolve its own name to 127.0.0.1 (DNS
  // rebinding): what it sends still names that host, not ours.
  const std::string host = req.Header("Host");
  if (!IsLoopbackName(host)) {
    *refusal = JsonError(
        403,
        "the Host header must name this machine's loopback (localhost, "
        "127.0.0.1 or [::1]), not \"" +
            host + "\"");
    return true;
  }
  const bool changes =
      req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  if (!changes) return false;
  if (req.HasHeader("Origin")) {
    const std::string origin = Lower(req.Header("Origin"));
    const std::string port = ":" + std::to_string(http_port);
    if (origin != "http://localhost" + port &&
        origin != "http://127.0.0.1" + port &&
        origin != "http://[::1]" + port) {
      *refusal = JsonError(
          403, "the Origin " + req.Header("Origin") +
                   " is not ptz-sim's own: changes come from its own page or "
                   "from programs, which send no Origin");
      return true;
    }
  }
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
