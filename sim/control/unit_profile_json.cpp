/*
 * Reads a unit's profile from JSON text, and writes one as JSON with the same field names. Reading
 * goes section by section through a Reader, whose checks return false after writing the field's
 * path and the reason, so that they chain with || and && and stop at the first fault. Order
 * matters within a section: min and max are read first, since the range of home, and of a zoom's
 * step, is made from them. The caller's profile is replaced only when the whole text has passed.
 */
#include "sim/control/unit_profile_json.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/base/text.h"
#include "sim/log/command_log.h"

namespace ptz_sim {
namespace {

// Bounds wide enough for any real unit, narrow enough that sums of them
// stay exact and a travel's nanoseconds fit.
constexpr double kMaxMagnitude = 1e6;  // a position or a speed
// Bounds the longest travel: from -1e6 to 1e6 at 0.001 a second takes 2e9 seconds, which is 2e18
// ns and still under the 9.2e18 or so that a signed 64-bit count holds.
constexpr double kMinSpeed = 0.001;    // units per second
constexpr std::int64_t kMaxRampMs = 60 * 1000;
constexpr std::int64_t kMaxAnswerMs = 60 * 1000;
constexpr std::int64_t kMaxFocus = 1000 * 1000 * 1000;
constexpr std::size_t kMaxNameBytes = 64;

// A number as a datasheet writes it: 170, not 170.0.
std::string NumberText(double number) {
  // The size is bounded because the cast is undefined for a number that long long cannot hold, and
  // infinity equals its own floor. 0.001 is not whole and goes to JsonText.
  if (number == std::floor(number) && std::abs(number) < 1e15) {
    return std::to_string(static_cast<long long>(number));
  }
  return JsonText(Json(number));
}

// Reads one object's fields, each once, naming each by its path; the first
// fault found is the one said.
class Reader {
 public:
  Reader(const Json& object, std::string path, std::string* why)
      : object_(object), path_(std::move(path)), why_(why) {}

  // False, naming the first field not in `known`.
  bool OnlyFields(const std::vector<std::string>& known,
                  const std::string& what) {
    for (const auto& [key, value] : object_.items()) {
      bool found = false;
      for (const std::string& name : known) found = found || key == name;
      if (!found) {
        // Made only for the message. A "sped" in pan gives: pan.sped: not a field of an axis (min,
        // max, home, speed, ramp_ms).
        std::string list;
        for (const std::string& name : known) {
          list += (list.empty() ? "" : ", ") + name;
        }
        return Fail(key, "not a field of " + what + " (" + list + ")");
      }
    }
    return true;
  }

  bool Has(const std::string& key) const { return object_.contains(key); }
  // The key must be there: operator[] on a const object does not add a missing one, so Has() is
  // asked first, here or by the caller.
  const Json& At(const std::string& key) const { return object_[key]; }
  std::string Path(const std::string& key) const {
    return path_.empty() ? key : path_ + "." + key;
  }

  // Returns false whatever it is given, so that a check can say why and give up in one return
  // statement.
  bool Fail(const std::string& key, const std::string& why) {
    *why_ = Path(key) + ": " + why;
    return false;
  }

  bool Object(const std::string& key) {
    if (!Has(key)) return Fail(key, "missing");
    if (!At(key).is_object()) return Fail(key, "an object, got " + Shown(key));
    return true;
  }

  // A finite number in [min, max] (min excluded where `above_min`).
  bool Number(const std::string& key, double min, double max, bool above_min,
              double* out) {
    if (!Has(key)) return Fail(key, "missing");
    const Json& value = At(key);
    if (!value.is_number()) return Fail(key, "a number, got " + Shown(key));
    const double number = value.get<double>();
    // NaN is neither over max nor under min, so the two comparisons alone would let it pass. With
    // `above_min` the lower end itself is refused: a zoom's min of 0 fails, while an axis may have
    // -1000000.
    if (!std::isfinite(number) || number > max ||
        (above_min ? number <= min : number < min)) {
      return Fail(key, std::string(above_min ? "more than " : "from ") +
                           NumberText(min) +
                           (above_min ? " and at most " : " to ") +
                           NumberText(max) + ", got " + Shown(key));
    }
    *out = number;
    return true;
  }

  // A whole number in [min, max].
  bool Whole(const std::string& key, std::int64_t min, std::int64_t max,
             std::int64_t* out) {
    if (!Has(key)) return Fail(key, "missing");
    const Json& value = At(key);
    if (!WholeNumber(value, min, max, out)) {
      return Fail(key, "a whole number from " + std::to_string(min) + " to " +
                           std::to_string(max) + ", got " + Shown(key));
    }
    return true;
  }

  // Does not look for a missing key, as Number and Whole do: the caller asks Has() first, which is
  // also where it decides whether the field may be left out. Choice below works the same way.
  bool Boolean(const std::string& key, bool* out) {
    if (!At(key).is_boolean()) {
      return Fail(key, "true or false, got " + Shown(key));
    }
    *out = At(key).get<bool>();
    return true;
  }

  // One of `choices`, as a string; its index in *out.
  bool Choice(const std::string& key, const std::vector<std::string>& choices,
              std::size_t* out) {
    const Json& value = At(key);
    // The list for the message grows as the choices are tried, so it is complete just when none
    // matched: two choices read "linear" or "steps". *out is written only on a match.
    std::string list;
    for (std::size_t i = 0; i < choices.size(); ++i) {
      list += (i == 0                    ? "\""
               : i + 1 == choices.size() ? " or \""
                                         : ", \"") +
              choices[i] + "\"";
      if (value.is_string() && value.get<std::string>() == choices[i]) {
        *out = i;
        return true;
      }
    }
    return Fail(key, list + ", got " + Shown(key));
  }

 private:
  std::string Shown(const std::string& key) const {
    // Cut to 40 bytes, so that a whole object given where a number belongs does not swamp the
    // message.
    const std::string text = JsonText(At(key));
    return text.size() <= 40 ? text : text.substr(0, 40) + "...";
  }

  const Json& object_;
  const std::string path_;
  std::string* const why_;
};

// Writes into *axis as it goes, so a false return can leave it half filled; the caller passes a
// part of a profile it then throws away.
bool ReadAxis(const Json& object, const std::string& name, bool zoom,
              AxisLimits* axis, std::string* why) {
  Reader r(object, name, why);
  std::vector<std::string> known = {"min", "max", "home", "speed", "ramp_ms"};
  // Only the zoom knows these two, so a "travel" or "step" in pan or tilt is refused as an unknown
  // field.
  if (zoom) known.insert(known.end(), {"travel", "step"});
  const std::string what = zoom ? "the zoom" : "an axis";
  if (!r.OnlyFields(known, what)) return false;
  // A zoom is a factor: more than 0.
  const double floor = zoom ? 0 : -kMaxMagnitude;
  if (!r.Number("min", floor, kMaxMagnitude, zoom, &axis->min) ||
      !r.Number("max", floor, kMaxMagnitude, zoom, &axis->max)) {
    return false;
  }
  // Equal ends are refused too, so max - min is more than 0 and the range for a zoom's step below
  // is not empty.
  if (axis->max <= axis->min) {
    return r.Fail("max", "more than min (" + NumberText(axis->min) + "), got " +
                             NumberText(axis->max));
  }
  if (!r.Number("home", axis->min, axis->max, false, &axis->home) ||
      !r.Number("speed", kMinSpeed, kMaxMagnitude, false, &axis->rate)) {
    return false;
  }
  // Set here, so that a ramp left out is 0 whatever *axis held before.
  axis->ramp_ms = 0;
  if (r.Has("ramp_ms") && !r.Whole("ramp_ms", 0, kMaxRampMs, &axis->ramp_ms)) {
    return false;
  }
  axis->step = 0;
  std::size_t travel = 0;  // linear
  if (r.Has("travel") && !r.Choice("travel", {"linear", "steps"}, &travel)) {
    return false;
  }
  if (travel == 1) {
    // "steps" makes the step a must, since Number refuses a missing field. It may span the whole
    // range at most: for a zoom from 1 to 30, 29 passes and 29.5 does not.
    if (!r.Number("step", 0, axis->max - axis->min, true, &axis->step)) {
      return false;
    }
    // A ramp_ms of 0 is let through, as UnitProfileJson writes the field for a stepped zoom too,
    // and its output should read back.
    if (axis->ramp_ms != 0) {
      return r.Fail("ramp_ms",
                    "0 with \"travel\": \"steps\" (a step has no ramp)");
    }
  } else if (r.Has("step")) {
    // Refused rather than ignored: a step above 0 is what marks a stepped zoom in AxisLimits, so a
    // linear one must keep 0.
    return r.Fail("step", "only with \"travel\": \"steps\"");
  }
  return true;
}

bool ReadFocus(const Json& object, UnitProfile* profile, std::string* why) {
  Reader r(object, "focus", why);
  if (!r.OnlyFields({"min", "max", "home"}, "the focus") ||
      !r.Whole("min", -kMaxFocus, kMaxFocus, &profile->focus_min) ||
      !r.Whole("max", -kMaxFocus, kMaxFocus, &profile->focus_max)) {
    return false;
  }
  if (profile->focus_max <= profile->focus_min) {
    return r.Fail("max", "more than min (" +
                             std::to_string(profile->focus_min) + "), got " +
                             std::to_string(profile->focus_max));
  }
  // Last, as its range is the min and max just read and found in order.
  return r.Whole("home", profile->focus_min, profile->focus_max,
                 &profile->focus_home);
}

bool ReadReset(const Json& object, UnitProfile* profile, std::string* why) {
  Reader r(object, "reset", why);
  if (!r.OnlyFields({"travel", "answer"}, "the reset")) return false;
  if (!r.Has("travel")) return r.Fail("travel", "missing");
  if (!r.Boolean("travel", &profile->reset_travels)) return false;
  std::size_t answer = 0;
  if (r.Has("answer") &&
      !r.Choice("answer", {"at_once", "when_home"}, &answer)) {
    return false;
  }
  // Index 1 is "when_home"; an answer left out stays at 0, "at_once". Waiting for home makes sense
  // only where the unit travels there, so the pair is checked once both are known.
  profile->reset_answers_when_home = answer == 1;
  if (profile->reset_answers_when_home && !profile->reset_travels) {
    return r.Fail("answer", "\"when_home\" only with \"travel\": true");
  }
  return true;
}

bool ReadAnswerTimes(const Json& object, UnitProfile* profile,
                     std::string* why) {
  Reader r(object, "answer_ms", why);
  std::vector<std::string> methods;
  // The names come from the protocol's own table, so a method added there is accepted here with no
  // change.
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    methods.push_back(method.name);
  }
  if (!r.OnlyFields(methods, "the methods")) return false;
  profile->answer_ms.clear();
  for (const std::string& method : methods) {
    std::int64_t ms = 0;
    if (!r.Has(method)) continue;
    if (!r.Whole(method, 0, kMaxAnswerMs, &ms)) return false;
    // A time of 0 is checked but not stored: a method missing from the map means 0, and
    // UnitProfileJson writes it back as 0.
    if (ms > 0) profile->answer_ms[method] = ms;
  }
  return true;
}

}  // namespace

bool UnitProfileOf(const std::string& text, UnitProfile* profile,
                   std::string* why) {
  Json json;
  std::string bad;
  if (!ReadJson(text, &json, &bad)) {
    *why = "profile: " + bad;
    return false;
  }
  if (!json.is_object()) {
    *why = "profile: a JSON object";
    return false;
  }
  // Everything is read into this one and moved to *profile at the very end, so a fault found late,
  // say in answer_ms, leaves the caller's profile as it was.
  UnitProfile read;
  Reader r(json, "", why);
  if (!r.OnlyFields({"$schema", "name", "pan", "tilt", "zoom", "focus", "lamp",
                     "reset", "into_limit", "answer_ms"},
                    "a profile")) {
    return false;
  }
  if (r.Has("$schema") && !r.At("$schema").is_string()) {
    return r.Fail("$schema", "a string (the schema's address, for editors)");
  }
  if (!r.Has("name")) return r.Fail("name", "missing");
  const Json& name = r.At("name");
  if (!name.is_string() ||
      !PrintableName(name.get<std::string>(), kMaxNameBytes)) {
    return r.Fail("name",
                  "1 to " + std::to_string(kMaxNameBytes) + " printable bytes");
  }
  read.name = name.get<std::string>();
  const std::pair<const char*, AxisLimits*> axes[] = {
      {"pan", &read.pan}, {"tilt", &read.tilt}, {"zoom", &read.zoom}};
  for (const auto& [axis, limits] : axes) {
    // Object() must come first: it makes sure that the section is there and is an object before
    // At() hands it on. The zoom is told from the other axes by the address of its limits.
    if (!r.Object(axis) ||
        !ReadAxis(r.At(axis), axis, limits == &read.zoom, limits, why)) {
      return false;
    }
  }
  if (!r.Object("focus") || !ReadFocus(r.At("focus"), &read, why)) {
    return false;
  }
  // Left out, the lamp keeps the value a fresh UnitProfile has; the same goes for the whole reset
  // section.
  if (r.Has("lamp") && !r.Boolean("lamp", &read.lamp)) return false;
  if (r.Has("reset") &&
      (!r.Object("reset") || !ReadReset(r.At("reset"), &read, why))) {
    return false;
  }
  // 0 is "refuse", which is what a profile without the field gets.
  std::size_t into = 0;
  if (r.Has("into_limit") &&
      !r.Choice("into_limit", {"refuse", "stop"}, &into)) {
    return false;
  }
  read.into_limit_answers_true = into == 1;
  if (r.Has("answer_ms") && (!r.Object("answer_ms") ||
                             !ReadAnswerTimes(r.At("answer_ms"), &read, why))) {
    return false;
  }
  *profile = std::move(read);
  return true;
}

// Writes out what a profile's text may leave out, such as ramp_ms, travel and the reset, so the
// reader sees the values in force. Numbers come from the stored fields, and words such as "steps"
// are worked out from them.
Json UnitProfileJson(const UnitProfile& profile) {
  auto axis = [](const AxisLimits& limits, bool zoom) {
    Json json = {{"min", limits.min},
                 {"max", limits.max},
                 {"home", limits.home},
                 {"speed", limits.rate},
                 {"ramp_ms", limits.ramp_ms}};
    if (zoom) {
      json["travel"] = limits.step > 0 ? "steps" : "linear";
      if (limits.step > 0) json["step"] = limits.step;
    }
    return json;
  };
  Json answers = Json::object();
  // Goes through the protocol's methods and not the map, so that those with no time of their own
  // are listed too, with 0.
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    const auto found = profile.answer_ms.find(method.name);
    answers[method.name] = found == profile.answer_ms.end() ? 0 : found->second;
  }
  return Json{
      {"name", profile.name},
      {"pan", axis(profile.pan, false)},
      {"tilt", axis(profile.tilt, false)},
      {"zoom", axis(profile.zoom, true)},
      {"focus",
       {{"min", profile.focus_min},
        {"max", profile.focus_max},
        {"home", profile.focus_home}}},
      {"lamp", profile.lamp},
      {"reset",
       {{"travel", profile.reset_travels},
        {"answer", profile.reset_answers_when_home ? "when_home" : "at_once"}}},
      {"into_limit", profile.into_limit_answers_true ? "stop" : "refuse"},
      {"answer_ms", answers}};
}

}  // namespace ptz_sim
