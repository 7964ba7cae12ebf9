// The live view: its page (compiled in) and the stream of events it draws
// from, /api/events (server-sent events): "hello" (ranges, rates, names),
// the last calls as "recent", then "state", then a "call" per call, the
// unit's state while an axis moves on a real clock; and "state", "faults"
// and "history" whenever they change without a call.
#ifndef SIM_CONTROL_LIVE_VIEW_H_
#define SIM_CONTROL_LIVE_VIEW_H_

#include <chrono>
#include <cstddef>
#include <string>

#include "sim/control/control_targets.h"
#include "sim/control/event_hub.h"
#include "sim/control/page_assets.h"
#include "sim/http/http_types.h"

namespace ptz_sim {

class LiveView {
 public:
  // Viewers at most, and the events (and their bytes) each may fall behind
  // before it is dropped.
  static constexpr std::size_t kMaxViewers = 16;
  static constexpr std::size_t kQueuedEvents = 256;
  static constexpr std::size_t kQueuedBytes = 4 << 20;

  // `sim` must outlive it.
  explicit LiveView(const ControlTargets* sim) : sim_(sim) {}

  // GET /api/events: a stream for one more viewer, or 503 when there are
  // kMaxViewers already.
  HttpResponse Events();
  // A file of the page, with what keeps it to its own scripts and out of
  // other sites' frames.
  static HttpResponse Page(const PageAsset& asset);

  // Tells the viewers of a call answered: its JSON object. Never waits for
  // them.
  void CallAnswered(const std::string& json);
  // Tell the viewers what changed without a call, never waiting for them:
  // the unit's state now (a reset, the clock moved on), the faults and
  // delays set ("faults"), the last calls of the history ("history", after
  // it was cleared).
  void StateChanged();
  void FaultsChanged();
  void HistoryChanged();
  // The service went down or came back ("service", as GET /api/service).
  void ServiceChanged(const ServiceSwitch::Status& status);
  // Ends the viewers' streams, so that the HTTP side can stop.
  void Stop() { events_.Stop(); }

 private:
  const ControlTargets* const sim_;
  EventHub events_{kMaxViewers, kQueuedEvents, kQueuedBytes};
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_LIVE_VIEW_H_
