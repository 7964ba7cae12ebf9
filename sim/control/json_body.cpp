/*
 * Turns request text into checked JSON values, and results or refusals into answers. Text is
 * parsed twice: a first pass builds nothing and only enforces the depth and width bounds, and a
 * second builds the value once those hold. Body, field, number and method checks then work on the
 * built value. A failed check returns false with its reason or 400 answer already filled in, so a
 * caller just passes that on.
 */
#include "sim/control/json_body.h"

#include <algorithm>

#include "sim/log/command_log.h"
#include "sim/service/fault_table.h"

namespace ptz_sim {
namespace {

// Reads JSON without building it, and stops at the first bound passed.
class BoundsCheck final : public nlohmann::json_sax<Json> {
 public:
  explicit BoundsCheck(std::string* why) : why_(why) {}

  // Scalars need no bound of their own, so these callbacks just let the parse go on.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  // The size argument goes unused because JSON text doesn't announce it; members are counted in
  // key() instead.
  bool start_object(std::size_t) override { return Open(); }
  bool key(string_t&) override {
    // The 64th key passes and the 65th stops the parse. A repeated key counts each time it
    // appears.
    if (++members_.back() <= kMaxJsonMembers) return true;
    *why_ = "an object of more than " + std::to_string(kMaxJsonMembers) +
            " members";
    return false;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    *why_ = "not JSON (at byte " + std::to_string(position) + ")";
    return false;
  }

 private:
  bool Open() {
    // Tested before the push, so 64 levels may be open at once and the 65th is refused.
    if (members_.size() == static_cast<std::size_t>(kMaxJsonDepth)) {
      *why_ = "nested more than " + std::to_string(kMaxJsonDepth) + " deep";
      return false;
    }
    // Arrays take a place too, so that depth counts both; only an
    // object's count goes up, key by key.
    members_.push_back(0);
    return true;
  }
  bool Close() {
    members_.pop_back();
    return true;
  }

  std::string* const why_;
  std::vector<std::size_t> members_;  // per open object or array
};

}  // namespace

bool ReadJson(const std::string& text, Json* value, std::string* why) {
  BoundsCheck bounds(why);
  // The last two arguments make anything after the value an error and refuse comments. Whichever
  // callback returned false has already set *why.
  if (!Json::sax_parse(text, &bounds, nlohmann::json::input_format_t::json,
                       true, false)) {
    return false;
  }
  // Within bounds: now built, and it is the same text, so it parses.
  *value = Json::parse(text, nullptr, false);
  // With exceptions off, a failed parse gives a discarded value instead of throwing.
  return !value->is_discarded();
}

HttpResponse JsonAnswer(int status, const Json& body) {
  HttpResponse res;
  res.status = status;
  res.content_type = "application/json";
  res.body = JsonText(body);
  return res;
}

HttpResponse JsonError(int status, const std::string& why) {
  return ErrorAnswer(status, why);
}

HttpResponse JsonOk() { return JsonAnswer(200, Json{{"ok", true}}); }

bool BodyObject(const HttpRequest& req, bool empty_is_object,
                const std::vector<std::string>& known, Json* body,
                HttpResponse* refusal) {
  if (req.body.empty() && empty_is_object) {
    *body = Json::object();
    return true;
  }
  std::string why;
  if (!ReadJson(req.body, body, &why)) {
    *refusal = JsonError(400, "the body must be a JSON object: " + why);
    return false;
  }
  if (!body->is_object()) {
    *refusal = JsonError(400, "the body must be a JSON object");
    return false;
  }
  return KnownFields(*body, known, "", refusal);
}

bool KnownFields(const Json& object, const std::vector<std::string>& known,
                 const std::string& where, HttpResponse* refusal) {
  // Needed for callers that pass a nested value, such as one entry of a list, whose kind nothing
  // has checked yet.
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
    // Compared while still unsigned: 9223372036854775808 would turn negative if cast first. A
    // number written 5.0 is stored as a float and so is refused below.
    if (n > static_cast<std::uint64_t>(max)) return false;
    *number = static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    *number = value.get<std::int64_t>();
  } else {
    return false;
  }
  // *number may already hold an out-of-range value when this is false, so use it only on true.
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
