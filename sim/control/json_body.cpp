#include "json_body.h"

#include <algorithm>

#include "command_log.h"
#include "fault_table.h"

namespace ptz_sim {

HttpResponse JsonAnswer(int status, const Json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = JsonText(body);
  return res;
}

HttpResponse JsonError(int status, const std::string& why) {
  return JsonAnswer(status, Json{{"error", why}});
}

HttpResponse JsonOk() { return JsonAnswer(200, Json{{"ok", true}}); }

bool BodyObject(const HttpRequest& req, bool empty_is_object,
                const std::vector<std::string>& known, Json* body,
                HttpResponse* refusal) {
  if (req.body.empty() && empty_is_object) {
    *body = Json::object();
    return true;
  }
  *body = Json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    *refusal = JsonError(400, "the body must be a JSON object");
    return false;
  }
  return KnownFields(*body, known, "", refusal);
}

bool KnownFields(const Json& object, const std::vector<std::string>& known,
                 const std::string& where, HttpResponse* refusal) {
  if (!object.is_object()) {
    *refusal = JsonError(400, where + "a JSON object");
    return false;
  }
  for (const auto& item : object.items()) {
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
      *refusal = JsonError(400, where + "unknown field: " + item.key());
      return false;
    }
  }
  return true;
}

bool WholeNumber(const Json& value, std::int64_t min, std::int64_t max,
                 std::int64_t* number) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return false;
    *number = static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    *number = value.get<std::int64_t>();
  } else {
    return false;
  }
  return *number >= min && *number <= max;
}

bool MethodValue(const std::string& text, std::string* method,
                 HttpResponse* refusal) {
  if (MethodName(text, method)) return true;
  *refusal =
      JsonError(400, "unknown method: " + text + " (one of " + MethodNames() +
                         ", or without \"kpd\", any case)");
  return false;
}

}  // namespace ptz_sim
