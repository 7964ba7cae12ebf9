/*
 * Looks up request fields, builds the JSON error answers, and decides which requests are refused
 * before a handler sees them. The two Refused functions share one contract: true means `*refusal`
 * holds the answer to send, false means the request may go on. The server asks them once the
 * headers are in, RefusedFromHeaders() first. Nothing here keeps state between calls.
 */
#include "sim/http/http_types.h"

#include <strings.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "sim/base/text.h"

namespace ptz_sim {
namespace {

// An absent field and an empty one look alike here; HasHeader() and HasParam() tell them apart.
std::string ValueOf(const HttpFields& fields, const std::string& name) {
  const std::string* value = FindField(fields, name);
  return value == nullptr ? std::string() : *value;
}

}  // namespace

// Returns a pointer into `fields`, null when there is no match, which holds only until `fields`
// changes. Sizes are compared first, or "Cookie" would match the start of "Cookie2". Query
// parameters are looked up here too, so their names also match in any case.
const std::string* FindField(const HttpFields& fields,
                             const std::string& name) {
  for (const auto& [key, value] : fields) {
    // Field names are ASCII tokens; a NUL cannot occur in one.
    if (key.size() == name.size() &&
        strncasecmp(key.c_str(), name.c_str(), key.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

std::string HttpRequest::Header(const std::string& name) const {
  return ValueOf(headers, name);
}

std::string HttpRequest::Param(const std::string& name) const {
  return ValueOf(params, name);
}

std::string HttpResponse::Header(const std::string& name) const {
  return ValueOf(headers, name);
}

std::string RefusalReason(const HttpResponse& refusal) {
  // With exceptions off, a body that is not JSON parses to a value that is no object, so the body
  // itself is returned.
  const auto why = nlohmann::json::parse(refusal.body, nullptr, false);
  return why.is_object() && why.contains("error") && why["error"].is_string()
             ? why["error"].get<std::string>()
             : refusal.body;
}

HttpResponse ErrorAnswer(int status, const std::string& why) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  // Invalid UTF-8 in a reason (a name a client sent) is replaced, never
  // thrown over.
  res.body = nlohmann::ordered_json{{"error", why}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
  return res;
}

HttpResponse BodyTooLarge(std::size_t max_body_bytes) {
  return ErrorAnswer(
      413, "the body is over " + std::to_string(max_body_bytes) + " bytes");
}

bool RefusedFromHeaders(const HttpRequest& req, std::size_t max_body_bytes,
                        HttpResponse* refusal) {
  const std::string* encoding = FindField(req.headers, "Content-Encoding");
  if (encoding != nullptr && Lower(*encoding) != "identity") {
    *refusal =
        ErrorAnswer(415, "bodies are taken as they are: no Content-Encoding");
    return true;
  }
  // Without a Content-Length, as in a chunked body, this check passes, and Access() counts the
  // bytes as they come. A length equal to the bound passes too.
  const std::string* length = FindField(req.headers, "Content-Length");
  std::uint64_t bytes = 0;
  if (length != nullptr &&
      (!ParseDigits(*length, UINT64_MAX, &bytes) || bytes > max_body_bytes)) {
    *refusal = BodyTooLarge(max_body_bytes);
    return true;
  }
  return false;
}

namespace {

// Equal, in a time that does not tell how much of a guess was right.
bool SameSecret(const std::string& a, const std::string& b) {
  // Past this line the sizes are equal, so `b[i]` stays in range.
  if (a.size() != b.size()) return false;
  unsigned char differ = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Differences pile up without an early exit: 'a' against 'b' leaves 3, and no later byte can
    // clear it.
    differ |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return differ == 0;
}

// The value of cookie `name` in a Cookie header ("a=1; b=2"); "" if none.
std::string CookieValue(const std::string& header, const std::string& name) {
  // For "b" in "a=1; b=2", the first piece ends at 3 and does not match; the next starts at 4,
  // skips the space, finds "=" at 6 and returns "2".
  std::size_t at = 0;
  while (at < header.size()) {
    std::size_t end = header.find(';', at);
    if (end == std::string::npos) end = header.size();
    std::size_t from = at;
    while (from < end && header[from] == ' ') ++from;
    const std::size_t equals = header.find('=', from);
    // An "=" beyond `end` belongs to a later cookie, as in "a; b=2".
    if (equals != std::string::npos && equals < end &&
        header.compare(from, equals - from, name) == 0) {
      return header.substr(equals + 1, end - equals - 1);
    }
    at = end + 1;
  }
  return "";
}

}  // namespace

bool RefusedWithoutToken(const HttpRequest& req, const std::string& token,
                         HttpResponse* refusal, std::string* set_cookie) {
  set_cookie->clear();
  if (token.empty()) return false;
  // Checked before the query, so a browser that already holds the cookie is not sent it again.
  if (SameSecret(CookieValue(req.Header("Cookie"), kTokenCookie), token)) {
    return false;
  }
  // HttpOnly keeps the cookie from the page's scripts and SameSite=Strict from requests other
  // sites start; with no expiry, it lasts for the browser's session.
  if (req.HasParam("token") && SameSecret(req.Param("token"), token)) {
    *set_cookie = std::string(kTokenCookie) + "=" + token +
                  "; Path=/; HttpOnly; SameSite=Strict";
    return false;
  }
  *refusal = ErrorAnswer(
      403, "this run's watch takes the token in the URL ptz-sim run printed");
  return true;
}

}  // namespace ptz_sim
