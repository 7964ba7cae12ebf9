// How ptz-sim logs a command: one line of text for people, or one JSON
// object for scripts that check what their commands did.
#ifndef SIM_LOG_COMMAND_LOG_H_
#define SIM_LOG_COMMAND_LOG_H_

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "sim/history/kept_call.h"
#include "sim/unit/ptz_unit.h"

namespace ptz_sim {

enum class LogFormat { kText, kJson };

// One command and what became of it.
struct CommandRecord {
  // What the request carried, in the protocol's terms.
  enum class Argument { kDirection, kLight, kDummy, kSteps };

  std::uint64_t n = 0;  // 1 for the first command received
  std::string method;   // "kpdPan"
  Argument kind = Argument::kDirection;
  std::int64_t value = 0;  // the direction number, 0/1, or focus steps
  bool ok = false;         // carried out and answered OK
  bool cancelled = false;  // not carried out: its call was cancelled
  // When not ok: the status the caller got, as its runtime words it for a
  // call that was cancelled.
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
  std::string why_cancelled;  // for the text log: "the caller's deadline ..."
  bool state = false;         // the reply's state
  UnitState unit;             // after the command
  // When it arrived and when it was answered: ms since ptz-sim started, on
  // its clock (real or manual).
  std::int64_t received = 0;
  std::int64_t t = 0;
};

// The argument as the text log and the journal spell it: "posi", "on",
// "-5", "true".
std::string ArgumentText(const CommandRecord& record);
// The same for a call that carries `value` as `kind`.
std::string ArgumentText(CommandRecord::Argument kind, std::int64_t value);
// "#2 kpdPan posi → true | pan +0.0° moving +60°/s | ...", with its newline.
std::string TextLine(const CommandRecord& record);
// "#2 kpdPan posi … delaying 200 ms": said when a delayed call arrives.
std::string TextDelayLine(const CommandRecord& record,
                          std::chrono::milliseconds delay);
// {"n":2,"method":"kpdPan","argument":"posi","direction":2,"ok":true,
//  "state":true,"unit":{...},"received":1500,"t":1530}: the command as one
// JSON object, each field of one type for every method ("argument" the
// text log's word; "direction", "on" or "steps" where they apply). Invalid
// UTF-8 in a message is replaced, never thrown over.
std::string JsonObject(const CommandRecord& record);
// The command as the history keeps it: its JSON object (JsonObject()) and
// the values a check compares, both from `record`.
KeptCall KeptCallOf(const CommandRecord& record);
// Compact JSON text, as the log and the control plane send it: invalid
// UTF-8 in a string is replaced, never thrown over.
std::string JsonText(const nlohmann::ordered_json& json);
// {"pan":0.0,"tilt":0.0,"zoom":1.0,"focus":500,"light":false,
//  "motion":{"pan":1,"tilt":0,"zoom":0}}: the unit as the JSON log and the
// control plane give it, positions to a thousandth.
nlohmann::ordered_json UnitJson(const UnitState& unit);

// The driver service going down (back at `back_at` where it is to come
// back by itself) or coming back, at `t`: {"event":"down","t":1200,
// "back_at":4200} as the JSON log, the history and the journal have it.
std::string ServiceEventObject(bool serving, std::int64_t t,
                               std::optional<std::int64_t> back_at);
// The same event as the history keeps it.
KeptCall KeptServiceEventOf(bool serving, std::int64_t t,
                            std::optional<std::int64_t> back_at);
// "… service down, back at t 4200 ms", with its newline, for the text log.
std::string ServiceEventTextLine(bool serving,
                                 std::optional<std::int64_t> back_at);

// The line that says `count` log lines were dropped, in each format.
std::string DroppedLine(LogFormat format, std::uint64_t count);

// "stopped after 1 command, and 2 cancelled before they were carried out":
// what ptz-sim says on stderr as it stops, without a newline.
std::string StoppedLine(std::uint64_t served, std::uint64_t cancelled);

}  // namespace ptz_sim

#endif  // SIM_LOG_COMMAND_LOG_H_
