/*
 * Turns a finished command into each form that is kept or shown: a text line, a JSON object, and
 * the history's KeptCall, which carries both the JSON and the separate values. ArgumentText(),
 * Thousandth(), UnitJson() and JsonText() are shared by these forms, so a change to one of them
 * shows in several outputs at once. The rest words the lines that are about no single command:
 * service events, dropped log lines and the closing line. The functions keep no state and work
 * from their arguments alone.
 */
#include "sim/log/command_log.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace ptz_sim {
namespace {

using Argument = CommandRecord::Argument;

// A number outside 0 to 2 comes out as its digits, so 7 reads "7" and the log still shows what the
// call carried.
std::string DirectionName(std::int64_t direction) {
  switch (direction) {
    case 0:
      return "nega";
    case 1:
      return "stop";
    case 2:
      return "posi";
    default:
      return std::to_string(direction);
  }
}

// A position as JSON gives it, to a thousandth: exact for any step of the
// clock in milliseconds, free of floating noise (119.99999999999999), so
// that a test compares it with ==; and never -0.0.
double Thousandth(double value) {
  // 119.99999999999999 scales to about 120000, rounds to exactly that and divides to 120.0. A
  // small negative such as -0.0004 rounds to -0.0, and adding 0.0 turns that into +0.0; without
  // the addition the JSON would show "-0.0".
  return std::round(value * 1000.0) / 1000.0 + 0.0;
}

std::string Prefix(const CommandRecord& record) {
  return "#" + std::to_string(record.n) + " " + record.method + " " +
         ArgumentText(record);
}

}  // namespace

std::string ArgumentText(const CommandRecord& record) {
  return ArgumentText(record.kind, record.value);
}

std::string ArgumentText(Argument kind, std::int64_t value) {
  switch (kind) {
    case Argument::kDirection:
      return DirectionName(value);
    case Argument::kLight:
      return value != 0 ? "on" : "off";
    case Argument::kDummy:
      return value != 0 ? "true" : "false";
    // Steps leave the switch for the plain number below. With no default label, a compiler can
    // warn when a new kind is not handled here.
    case Argument::kSteps:
      break;
  }
  return std::to_string(value);
}

// The order of the tests matters: a cancelled command also has ok false, and it shows
// why_cancelled alone, without its code and message. Another failure reads like "14: lamp driver
// offline". JsonObject() makes no such difference and writes code and message for both.
std::string TextLine(const CommandRecord& record) {
  std::string outcome;
  if (record.ok) {
    outcome = record.state ? "true" : "false";
  } else if (record.cancelled) {
    outcome = record.why_cancelled;
  } else {
    outcome = std::to_string(record.code) + ": " + record.message;
  }
  return Prefix(record) + " → " + outcome + " | " + Describe(record.unit) +
         "\n";
}

// Starts with the same prefix as TextLine(), so the number after "#" ties this line to the one
// that later gives the outcome.
std::string TextDelayLine(const CommandRecord& record,
                          std::chrono::milliseconds delay) {
  return Prefix(record) + " … delaying " + std::to_string(delay.count()) +
         " ms\n";
}

nlohmann::ordered_json UnitJson(const UnitState& unit) {
  // A braced list becomes a JSON object here because each element is a pair that starts with a
  // string; an element of another shape would turn the list into an array. Only the positions are
  // rounded.
  return {
      {"pan", Thousandth(unit.pan.position)},
      {"tilt", Thousandth(unit.tilt.position)},
      {"zoom", Thousandth(unit.zoom.position)},
      {"focus", unit.focus},
      {"light", unit.light},
      {"motion",
       {{"pan", unit.pan.motion},
        {"tilt", unit.tilt.motion},
        {"zoom", unit.zoom.motion}}},
  };
}

std::string JsonText(const nlohmann::ordered_json& json) {
  return json.dump(-1, ' ', false,
                   nlohmann::ordered_json::error_handler_t::replace);
}

std::string JsonObject(const CommandRecord& record) {
  // Keys in this order, for people who read it too.
  nlohmann::ordered_json line = {
      {"n", record.n},
      {"method", record.method},
      {"argument", ArgumentText(record)},
  };
  // The argument's typed value, in a field of its own kind: each field has
  // one JSON type whatever the method.
  switch (record.kind) {
    case Argument::kDirection:
      line["direction"] = record.value;
      break;
    case Argument::kLight:
      line["on"] = record.value != 0;
      break;
    case Argument::kSteps:
      line["steps"] = record.value;
      break;
    // A dummy argument gets no typed field; its value shows only as the word in "argument".
    case Argument::kDummy:
      break;
  }
  line["ok"] = record.ok;
  // These two keys are absent on success, so a reader must test "ok" before looking for them.
  // "state" and "unit" are written either way.
  if (!record.ok) {
    line["code"] = static_cast<int>(record.code);
    line["message"] = record.message;
  }
  line["state"] = record.state;
  line["unit"] = UnitJson(record.unit);
  line["received"] = record.received;
  line["t"] = record.t;
  return JsonText(line);
}

// The values are copied beside the JSON text so that a check need not parse it. Both must be
// rounded and worded alike: a field changed in JsonObject() or UnitJson() has to change here too.
KeptCall KeptCallOf(const CommandRecord& record) {
  KeptCall kept;
  kept.method = record.method;
  kept.argument = ArgumentText(record);
  kept.ok = record.ok;
  if (!record.ok) {
    kept.code = static_cast<int>(record.code);
    kept.message = record.message;
  }
  kept.state = record.state;
  // As UnitJson() writes them.
  kept.unit.pan = Thousandth(record.unit.pan.position);
  kept.unit.tilt = Thousandth(record.unit.tilt.position);
  kept.unit.zoom = Thousandth(record.unit.zoom.position);
  kept.unit.focus = record.unit.focus;
  kept.unit.light = record.unit.light;
  kept.unit.pan_motion = record.unit.pan.motion;
  kept.unit.tilt_motion = record.unit.tilt.motion;
  kept.unit.zoom_motion = record.unit.zoom.motion;
  kept.t = record.t;
  kept.json = JsonObject(record);
  return kept;
}

// Only kind, t and the JSON are set; the fields that describe a command keep their defaults. The
// time of return is found in the JSON alone.
KeptCall KeptServiceEventOf(bool serving, std::int64_t t,
                            std::optional<std::int64_t> back_at) {
  KeptCall kept;
  kept.kind =
      serving ? KeptCall::Kind::kServiceUp : KeptCall::Kind::kServiceDown;
  kept.t = t;
  kept.json = ServiceEventObject(serving, t, back_at);
  return kept;
}

std::string ServiceEventObject(bool serving, std::int64_t t,
                               std::optional<std::int64_t> back_at) {
  nlohmann::ordered_json event = {{"event", serving ? "up" : "down"}, {"t", t}};
  // Without a time of return the key is left out, not written as null.
  if (back_at.has_value()) event["back_at"] = *back_at;
  return JsonText(event);
}

// A service that is up ignores back_at here, while ServiceEventObject() writes it whenever it is
// given.
std::string ServiceEventTextLine(bool serving,
                                 std::optional<std::int64_t> back_at) {
  if (serving) return "… service up: listening again\n";
  return "… service down: connections refused" +
         (back_at.has_value()
              ? ", back at t " + std::to_string(*back_at) + " ms"
              : std::string()) +
         "\n";
}

std::string DroppedLine(LogFormat format, std::uint64_t count) {
  if (format == LogFormat::kJson) {
    // The object holds one fixed key and a number, so there is no text from a request that would
    // need JsonText()'s replacing of bad UTF-8. The newline matters: LogWriter puts this text
    // directly in front of the next log line.
    return nlohmann::json({{"dropped_lines", count}}).dump() + "\n";
  }
  return "… " + std::to_string(count) +
         (count == 1 ? " log line" : " log lines") +
         " dropped: the log was not read fast enough\n";
}

std::string StoppedLine(std::uint64_t served, std::uint64_t cancelled) {
  std::string line = "ptz-sim: stopped after " + std::to_string(served) +
                     (served == 1 ? " command" : " commands");
  // With 1 served and 2 cancelled the line reads "ptz-sim: stopped after 1 command, and 2
  // cancelled before they were carried out"; with none cancelled the second half is missing.
  if (cancelled > 0) {
    line += ", and " + std::to_string(cancelled) + " cancelled before " +
            (cancelled == 1 ? "it was" : "they were") + " carried out";
  }
  return line;
}

}  // namespace ptz_sim
