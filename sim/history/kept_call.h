// One entry of the call history: a call answered, or the driver service
// going down or coming back. It is kept twice over, both made once from the
// same record: as the JSON object its log line holds, for every reader that
// shows it, and as the values that a check of the calls compares.
#ifndef SIM_HISTORY_KEPT_CALL_H_
#define SIM_HISTORY_KEPT_CALL_H_

#include <cstdint>
#include <string>

namespace ptz_sim {

struct KeptCall {
  enum class Kind { kCall, kServiceDown, kServiceUp };
  Kind kind = Kind::kCall;
  // A call's, as the journal has them. A service event has no method: it is
  // kept under none, so that only a listing of every call shows it.
  std::string method;    // "kpdPan"
  std::string argument;  // "posi", "on", "-5", "true"
  bool ok = false;       // carried out and answered OK
  int code = 0;          // when not ok: the status the caller got
  std::string message;
  bool state = false;  // the reply's
  // The unit right after it, as the journal gives it: positions to a
  // thousandth, motion -1, 0 or +1 per axis.
  struct Unit {
    double pan = 0;
    double tilt = 0;
    double zoom = 0;
    std::int64_t focus = 0;
    bool light = false;
    int pan_motion = 0;
    int tilt_motion = 0;
    int zoom_motion = 0;
  };
  Unit unit;
  // When it was answered, or the service went down or came back: ms on the
  // simulator's clock.
  std::int64_t t = 0;
  // The JSON object of its log line and the journal.
  std::string json;
};

}  // namespace ptz_sim

#endif  // SIM_HISTORY_KEPT_CALL_H_
