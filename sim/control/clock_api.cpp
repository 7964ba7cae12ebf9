/*
 * Reads the simulator's clock and moves a manual one on by a requested step. A step is checked in
 * the body first and then by the clock itself; once the clock has moved, the service switch is
 * told, and only then does the answer go out.
 */
#include "sim/control/clock_api.h"

#include <cstdint>

#include "sim/control/json_body.h"

namespace ptz_sim {

HttpResponse ClockNow(const ControlTargets& sim) {
  return JsonAnswer(200, Json{{"clock", ClockName(sim.clock->mode())},
                              {"t", sim.clock->Millis()}});
}

HttpResponse AdvanceClock(const ControlTargets& sim, const HttpRequest& req) {
  Json body;
  HttpResponse refusal;
  if (!BodyObject(req, false, {"ms"}, &body, &refusal)) return refusal;
  std::int64_t ms = 0;
  if (!body.contains("ms") ||
      !WholeNumber(body["ms"], 1, SimClock::kMaxStepMs, &ms)) {
    return JsonError(400, "ms: a whole number of milliseconds, 1 to " +
                              std::to_string(SimClock::kMaxStepMs));
  }
  std::int64_t t = 0;
  // The step's range is already checked, so a false here means a real clock or a step that would
  // pass kMaxMillis; the mode tells the two 409s apart. On either one the clock stays where it
  // was.
  if (!sim.clock->Advance(ms, &t)) {
    if (sim.clock->mode() == ClockMode::kManual) {
      return JsonError(409, "the clock is at " +
                                std::to_string(sim.clock->Millis()) +
                                " ms and goes no further than " +
                                std::to_string(SimClock::kMaxMillis) +
                                " ms (a hundred years)");
    }
    return JsonError(409,
                     "the clock is real and moves by itself; start ptz-sim "
                     "with --clock manual to move it on by hand");
  }
  // A service down until this time is back before the step is answered:
  // a script's next call, right after its sleep, finds it.
  sim.service->ClockMoved();
  return JsonAnswer(200, Json{{"clock", "manual"}, {"t", t}});
}

}  // namespace ptz_sim
