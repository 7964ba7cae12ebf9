/*
 * Finds header and query fields by a linear scan that ignores case, and builds the JSON answers
 * that refuse a request. The accessors share one lookup and turn a missing field into "", so they
 * cannot tell it from an empty one; the pointer from FindField can, and the refusal check relies
 * on that to let requests without a given header through.
 */
#include "sim/http/http_types.h"

#include <strings.h>

#include <cstdint>
#include <nlohmann/json.hpp>

#include "sim/base/text.h"

namespace ptz_sim {
namespace {

std::string ValueOf(const HttpFields& fields, const std::string& name) {
  const std::string* value = FindField(fields, name);
  return value == nullptr ? std::string() : *value;
}

}  // namespace

// The result points into `fields`, so it is good only until that vector changes or is destroyed.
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
  // The whole value is compared, so a list such as "gzip, identity" is refused as well.
  if (encoding != nullptr && Lower(*encoding) != "identity") {
    *refusal =
        ErrorAnswer(415, "bodies are taken as they are: no Content-Encoding");
    return true;
  }
  const std::string* length = FindField(req.headers, "Content-Length");
  std::uint64_t bytes = 0;
  // The limit itself passes: with 65536, a length of 65536 goes on and 65537 gets 413. A request
  // without the header, as when chunked, passes too, so its size must still be bounded as the body
  // arrives.
  if (length != nullptr &&
      (!ParseDigits(*length, UINT64_MAX, &bytes) || bytes > max_body_bytes)) {
    *refusal = BodyTooLarge(max_body_bytes);
    return true;
  }
  return false;
}

}  // namespace ptz_sim
