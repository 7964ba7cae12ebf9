// A request and its answer as ptz-sim's HTTP handlers see them: plain
// values, free of any server library and of sockets, so that a handler is
// called in a test like any function, and the library that speaks HTTP is
// known to one file (http_server.cpp).
#ifndef SIM_HTTP_HTTP_TYPES_H_
#define SIM_HTTP_HTTP_TYPES_H_

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ptz_sim {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// The first value of `name` in `fields`, the name in any case; "" if none.
const std::string* FindField(const HttpFields& fields, const std::string& name);

struct HttpRequest {
  std::string method;  // "GET", as sent
  std::string path;    // without the query
  HttpFields headers;
  HttpFields params;  // the query's, decoded
  std::string body;

  bool HasHeader(const std::string& name) const {
    return FindField(headers, name) != nullptr;
  }
  // "" when absent.
  std::string Header(const std::string& name) const;
  bool HasParam(const std::string& name) const {
    return FindField(params, name) != nullptr;
  }
  std::string Param(const std::string& name) const;
};

// The next piece of a streamed answer: fills *chunk (or leaves it empty when
// there is nothing to send yet) and returns true, or returns false when the
// answer is complete. It may wait a little for something to send, never
// long: the server calls it again and again while the client stays.
using HttpStream = std::function<bool(std::string* chunk)>;

struct HttpResponse;

// An answer not known yet (a long poll): asked again about every 50 ms, and
// at once whenever the server is woken (HttpServer::Wake), until it fills
// *res and returns true. It must not wait. A client that hangs up meanwhile,
// or a server that stops, ends it without asking.
using HttpWait = std::function<bool(HttpResponse* res)>;

struct HttpResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  HttpFields headers;
  // When set, the answer is this stream instead of the body.
  HttpStream stream;
  // A stream that goes on while the client stays (events): sent through a
  // small buffer, so that a client that stops reading is soon found out
  // rather than fed until the kernel's buffers are full.
  bool live = false;
  // When set, there is no answer yet: this gives it later. The rest of
  // this response is not sent.
  HttpWait wait;

  void SetHeader(const std::string& name, const std::string& value) {
    headers.emplace_back(name, value);
  }
  std::string Header(const std::string& name) const;
};

// {"error":"why"} with `status`: the one way ptz-sim's HTTP side says why
// it refuses a request, the server's own refusals and the handlers' alike.
HttpResponse ErrorAnswer(int status, const std::string& why);
// What ErrorAnswer() said, for a line of text: the "error" of `refusal`,
// or its whole body when it has none.
std::string RefusalReason(const HttpResponse& refusal);
// 413: a body over `max_body_bytes`.
HttpResponse BodyTooLarge(std::size_t max_body_bytes);
// Whether the headers alone refuse `req`, before any of its body is read: a
// Content-Encoding other than identity (415; bodies are never
// decompressed), or a Content-Length that is not a number or is over
// `max_body_bytes` (413). The answer goes in *refusal.
bool RefusedFromHeaders(const HttpRequest& req, std::size_t max_body_bytes,
                        HttpResponse* refusal);

// The cookie a guarded listener's page keeps its token in.
inline constexpr char kTokenCookie[] = "ptz_watch";

// Whether `req`, on a listener guarded by `token`, is refused (403 in
// *refusal): it must carry the token in the cookie, or in the query's
// `token` (a first visit through the URL given out; *set_cookie is then
// the Set-Cookie header that keeps it).
bool RefusedWithoutToken(const HttpRequest& req, const std::string& token,
                         HttpResponse* refusal, std::string* set_cookie);

}  // namespace ptz_sim

#endif  // SIM_HTTP_HTTP_TYPES_H_
