#include "sim/control/live_view.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "protocol/driver_service.h"
#include "sim/control/call_pieces.h"
#include "sim/control/fault_api.h"
#include "sim/control/json_body.h"
#include "sim/control/service_api.h"
#include "sim/control/unit_api.h"
#include "sim/log/command_log.h"

namespace ptz_sim {
namespace {

// The calls the page lists.
constexpr std::size_t kListed = 50;

// One server-sent event.
std::string Event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// What the live view draws with: the axes' ranges and rates, the methods,
// the status codes' names, and the clock: on a manual one, an axis moves
// only when the clock is moved on.
std::string Hello(ClockMode clock, const UnitProfile& unit) {
  auto axis = [](const AxisLimits& limits) {
    return Json{
        {"min", limits.min}, {"max", limits.max}, {"rate", limits.rate}};
  };
  Json methods = Json::array();
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    methods.push_back(method.name);
  }
  Json codes = Json::array();
  for (int code = 0; code <= 16; ++code) {
    codes.push_back(CodeName(static_cast<grpc::StatusCode>(code)));
  }
  return JsonText(
      Json{{"axes",
            {{"pan", axis(unit.pan)},
             {"tilt", axis(unit.tilt)},
             {"zoom", axis(unit.zoom)},
             {"focus", {{"min", unit.focus_min}, {"max", unit.focus_max}}}}},
           {"methods", methods},
           {"codes", codes},
           {"clock", ClockName(clock)}});
}

// The last calls the history keeps, as many as the page lists, each
// framed as `framing` says, a piece at a time.
std::shared_ptr<CallPieces> Listed(const ControlTargets& sim,
                                   CallPieces::Framing framing) {
  return std::make_shared<CallPieces>(
      sim.history, "", sim.history->CursorBefore(kListed),
      sim.history->last_position(), std::move(framing));
}

// {"calls":[...]}: the calls the page lists.
std::string LastCalls(const ControlTargets& sim) {
  std::string text = "{\"calls\":[";
  const std::shared_ptr<CallPieces> listed = Listed(sim, {"", "", ","});
  while (listed->Next(&text)) {
  }
  return text + "]}";
}

}  // namespace

HttpResponse LiveView::Page(const PageAsset& asset) {
  HttpResponse res;
  res.SetHeader("Content-Security-Policy",
                "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                "form-action 'none'");
  res.SetHeader("X-Content-Type-Options", "nosniff");
  res.SetHeader("Referrer-Policy", "no-referrer");
  res.SetHeader("Cache-Control", "no-cache");
  res.content_type = asset.content_type;
  res.body = asset.body;
  return res;
}

void LiveView::StateChanged() {
  events_.Publish(
      std::make_shared<const std::string>(Event("state", StateJson(*sim_))));
}

void LiveView::FaultsChanged() {
  events_.Publish(std::make_shared<const std::string>(
      Event("faults", "{\"faults\":" + Faults(*sim_).body +
                          ",\"delays\":" + Delays(*sim_).body + "}")));
}

void LiveView::HistoryChanged() {
  events_.Publish(
      std::make_shared<const std::string>(Event("history", LastCalls(*sim_))));
}

void LiveView::ServiceChanged(const ServiceSwitch::Status& status) {
  events_.Publish(std::make_shared<const std::string>(
      Event("service", JsonText(ServiceObject(status)))));
}

void LiveView::CallAnswered(const std::string& json) {
  // Made once, shared by every viewer's queue.
  events_.Publish(std::make_shared<const std::string>(Event("call", json)));
}

HttpResponse LiveView::Events() {
  std::shared_ptr<EventHub::Viewer> viewer = events_.Join();
  if (viewer == nullptr) {
    return JsonError(503,
                     "16 viewers are watching already; close one of them, "
                     "then reload");
  }
  // Per stream: what it has said, so that the unit's state goes out while
  // an axis moves (10 a second at most) and once more when it stops. What
  // it holds to send is a piece at a time: the recent calls are read from
  // the history as they go out, and an event is sent from the queue's own
  // copy, so a viewer that stops reading holds little beyond its queue.
  struct Stream {
    std::shared_ptr<EventHub::Viewer> viewer;
    bool started = false;
    std::shared_ptr<CallPieces> recent;  // until all are sent
    EventHub::Event event;               // the event being sent
    std::size_t sent = 0;                // of it
    bool moving = false;
    std::chrono::steady_clock::time_point said;
  };
  auto stream = std::make_shared<Stream>();
  stream->viewer = std::move(viewer);
  HttpResponse res;
  res.SetHeader("Cache-Control", "no-store");
  res.content_type = "text/event-stream";
  res.live = true;
  res.stream = [sim = sim_, stream](std::string* out) {
    using std::chrono::milliseconds;
    constexpr std::size_t kPiece = CallPieces::kPiece;
    bool send_state = false;
    if (!stream->started) {
      // A new viewer: what the axes are, the last calls, the unit now.
      stream->started = true;
      *out = "retry: 1000\n\n" +
             Event("hello", Hello(sim->clock->mode(), sim->unit->profile()));
      stream->recent = Listed(*sim, {"event: recent\ndata: ", "\n\n", ""});
    }
    if (stream->recent != nullptr) {
      bool more = true;
      while (out->size() < kPiece && (more = stream->recent->Next(out))) {
      }
      if (more) return true;
      stream->recent = nullptr;
      send_state = true;
    } else {
      if (!stream->viewer->open()) {
        stream->event = nullptr;
        return false;  // dropped, or the simulator is stopping
      }
      // Never waits: the server asks again when it has nothing to send.
      // Whatever is queued goes out together, a piece at a time.
      while (out->size() < kPiece) {
        if (stream->event == nullptr &&
            !stream->viewer->Next(&stream->event, milliseconds(0))) {
          break;
        }
        const std::string& text = *stream->event;
        const std::size_t n =
            std::min(kPiece - out->size(), text.size() - stream->sent);
        out->append(text, stream->sent, n);
        stream->sent += n;
        if (stream->sent < text.size()) break;
        stream->event = nullptr;
        stream->sent = 0;
      }
    }
    const auto now = sim->real_now();
    const UnitState unit = sim->unit->State();
    // On a manual clock nothing moves between events: the state goes out
    // when it changes (StateChanged), not while an axis "moves".
    const bool moving = sim->clock->mode() == ClockMode::kReal && unit.Moving();
    if (send_state || ((moving || stream->moving) &&
                       now - stream->said >= milliseconds(100))) {
      *out += Event("state", StateJson(*sim));
      stream->moving = moving;
    }
    if (out->empty() && now - stream->said < std::chrono::seconds(5)) {
      return true;
    }
    if (out->empty()) *out = ": still here\n\n";  // finds a viewer gone
    stream->said = now;
    return true;
  };
  return res;
}

}  // namespace ptz_sim
