// The control plane's JSON: reading a change's body and checking its
// values, and writing answers. Every refusal is an answer with a JSON
// {"error": ...} that says what to send instead.
#ifndef SIM_CONTROL_JSON_BODY_H_
#define SIM_CONTROL_JSON_BODY_H_

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/control/body_bound.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

using Json = nlohmann::ordered_json;

// An answer of `status` with `body` as compact JSON.
HttpResponse JsonAnswer(int status, const Json& body);
// An answer of `status` with {"error": why}.
HttpResponse JsonError(int status, const std::string& why);
// 200 {"ok":true}.
HttpResponse JsonOk();

// Bounds on any JSON the control plane reads, checked as it is read, before
// a value is built: deeper nesting would run the library's recursive copy
// and printing off the stack, and an object's members are found one by one,
// so a wide one costs time in the square of its width.
inline constexpr int kMaxJsonDepth = 64;
inline constexpr std::size_t kMaxJsonMembers = 64;  // per object

// `text` read as JSON into *value; false, with why in *why, when it is not
// JSON or passes a bound. The one way a body's JSON is read.
bool ReadJson(const std::string& text, Json* value, std::string* why);

// The request's body as a JSON object of no fields but `known`; false, with
// the 400 answer in *refusal, when it is not one. An empty body reads as {}
// where `empty_is_object`.
bool BodyObject(const HttpRequest& req, bool empty_is_object,
                const std::vector<std::string>& known, Json* body,
                HttpResponse* refusal);

// Whether `object` is a JSON object of no fields but `known`; false, with
// the 400 answer (its reason after `where`, "kpdPan: ") in *refusal, if not.
bool KnownFields(const Json& object, const std::vector<std::string>& known,
                 const std::string& where, HttpResponse* refusal);

// A whole number in [min, max] from a JSON number; false for a fraction,
// text, or a number outside.
bool WholeNumber(const Json& value, std::int64_t min, std::int64_t max,
                 std::int64_t* number);

// A method of the service named in a path or query ("pan", "kpdPan", any
// case); false, with the 400 answer in *refusal, for any other name.
bool MethodValue(const std::string& text, std::string* method,
                 HttpResponse* refusal);

}  // namespace ptz_sim

#endif  // SIM_CONTROL_JSON_BODY_H_
