/*
 * Turns a request into an answer by walking a table of endpoints. Handle() lets the guard refuse
 * first, then looks for the path among the page's own files, then among the rows of Endpoints(),
 * and runs the handler whose path and verb both fit. After a row's handler answers 200, Tell()
 * passes that row's change bits to the live view. Verbs of rows that fit the path alone are
 * gathered on the way, so a miss ends as a 405 with its Allow list, or as a 404. Help() prints the
 * same table, so a new row is routed and listed at once.
 */
#include "sim/control/control_plane.h"

#include <cstring>
#include <string>
#include <utility>

#include "sim/base/text.h"
#include "sim/control/clock_api.h"
#include "sim/control/fault_api.h"
#include "sim/control/history_api.h"
#include "sim/control/json_body.h"
#include "sim/control/page_assets.h"
#include "sim/control/request_guard.h"
#include "sim/control/service_api.h"
#include "sim/control/unit_api.h"
#include "sim/control/verify_api.h"

namespace ptz_sim {

// One row per endpoint, in the order --help lists them; where a path has
// several verbs, the order they are named in a 405's Allow.
const std::vector<ControlPlane::Endpoint>& ControlPlane::Endpoints() {
  using Req = const HttpRequest&;
  using Method = const std::string&;
  using Plane = ControlPlane&;
  // Built once, on first use, and shared by every plane, so the lambdas capture nothing (Route is
  // a plain function pointer) and reach the instance through their first argument. The change bits
  // name only what Tell() must announce: the service rows carry none, since viewers hear of the
  // service through ServiceChanged().
  static const std::vector<Endpoint> endpoints = {
      {"GET", "/", false, kNothing,
       [](Plane p, Req, Method) { return LiveView::Page(*p.page_); },
       "the live view: the unit drawn as it moves,\n"
       "the last calls, reset and faults"},
      {"GET", "/api/events", false, kNothing,
       [](Plane p, Req, Method) { return p.live_.Events(); },
       "its stream of server-sent events (16 at most)"},
      {"GET", "/api/health", false, kNothing,
       [](Plane p, Req, Method) { return Health(p.sim_); },
       "200 once both listeners accept, with the\n"
       "instance's \"pid\" and random \"instance\" id,\n"
       "and the unit's profile: \"name\" and \"file\""},
      {"GET", "/api/unit", false, kNothing,
       [](Plane p, Req, Method) { return UnitProfileAnswer(p.sim_); },
       "{\"name\":N,\"file\":F,\"profile\":{...}}: the\n"
       "unit simulated, as --unit's file gives it"},
      {"GET", "/api/state", false, kNothing,
       [](Plane p, Req req, Method) { return State(p.sim_, req, &p.waits_); },
       "{\"unit\":{...},\"calls\":N,\"clock\":\"real\",\"t\":MS}:\n"
       "the unit now; ?until=still&timeout_ms=M\n"
       "answers once no axis moves (408 after M ms;\n"
       "409 at once on a manual clock with one moving)"},
      {"PUT", "/api/state", false, kUnit,
       [](Plane p, Req req, Method) { return PutState(p.sim_, req); },
       "{\"pan\":90,\"light\":true}: the unit there at once\n"
       "(any of pan, tilt, zoom, focus, light)"},
      {"GET", "/api/calls", false, kNothing,
       [](Plane p, Req req, Method) {
         // The waits_ passed here is the same object WaitsFor() asks about an answered call, so a
         // waiting listing and the wake-up check share one record.
         return ListCalls(p.sim_, req, &p.waits_);
       },
       "{\"calls\":[...],\"dropped\":K,\"next\":C}: the\n"
       "last calls answered (10,000 and 32 MiB at\n"
       "most) in the order answered, as the JSON log\n"
       "has them; ?method=pan, ?since=C (after the\n"
       "cursor C: pass each answer's \"next\");\n"
       "&wait_ms=M: until one comes, M ms at most"},
      {"DELETE", "/api/calls", false, kHistory,
       [](Plane p, Req, Method) { return ClearCalls(p.sim_); },
       "forget them (numbering and cursor go on)"},
      {"POST", "/api/reset", false, kUnit | kFaults | kHistory,
       [](Plane p, Req req, Method) { return Reset(p.sim_, req); },
       "the unit home, still, light off; history\n"
       "cleared; faults and delays as at start; the\n"
       "service serving"},
      {"GET", "/api/faults", false, kNothing,
       [](Plane p, Req, Method) { return Faults(p.sim_); },
       "the faults set, by method: one entry, or a\n"
       "list of them tried in order"},
      {"PUT", "/api/faults/", true, kFaults,
       [](Plane p, Req req, Method method) {
         return SetFault(p.sim_, req, method);
       },
       "{\"code\":14,\"message\":\"...\",\"times\":2}: fail\n"
       "the next 2 calls (no \"times\": until cleared);\n"
       "{\"state\":false}: refuse them instead;\n"
       "{\"down_ms\":2000,\"home\":true}: the service\n"
       "goes down as one comes, back 2000 ms later;\n"
       "\"delay_ms\":N: hold them first (alone: only\n"
       "hold them); \"argument\":\"on\": only the calls\n"
       "with it; \"after\":3: let 3 of them by first;\n"
       "or a list of such entries"},
      {"DELETE", "/api/faults/", true, kFaults,
       [](Plane p, Req, Method method) { return ClearFault(p.sim_, method); },
       "answer normally again"},
      {"PUT", "/api/faults", false, kFaults,
       [](Plane p, Req req, Method) { return SetFaults(p.sim_, req); },
       "what GET gave: every method's faults at once"},
      {"DELETE", "/api/faults", false, kFaults,
       [](Plane p, Req, Method) { return ClearFaults(p.sim_); },
       "no faults at all"},
      {"GET", "/api/delays", false, kNothing,
       [](Plane p, Req, Method) { return Delays(p.sim_); },
       "the delays set, by method"},
      {"PUT", "/api/delays/", true, kFaults,
       [](Plane p, Req req, Method method) {
         return SetDelay(p.sim_, req, method);
       },
       "{\"ms\":200}"},
      {"DELETE", "/api/delays/", true, kFaults,
       [](Plane p, Req, Method method) { return ClearDelay(p.sim_, method); },
       "no delay"},
      {"PUT", "/api/delays", false, kFaults,
       [](Plane p, Req req, Method) { return SetDelays(p.sim_, req); },
       "what GET gave: every method's delay at once"},
      {"DELETE", "/api/delays", false, kFaults,
       [](Plane p, Req, Method) { return ClearDelays(p.sim_); },
       "no delays at all"},
      {"POST", "/api/verify", false, kNothing,
       [](Plane p, Req req, Method) { return Verify(p.sim_, req); },
       "{\"since\":C,\"calls\":[{\"method\":\"pan\",\n"
       "\"argument\":\"posi\"},{\"method\":\"pan\",\"argument\":\n"
       "\"stop\",\"after_ms\":2000}],\"exact\":true}: 200\n"
       "when the calls after C are these, else 409\n"
       "with the first mismatch (\"report\":\"all\":\n"
       "every one); a call may also give \"message\",\n"
       "\"t\" and \"unit\" (the unit right after it,\n"
       "positions within \"tolerance\"); {\"event\":\n"
       "\"down\"} and {\"event\":\"up\"} place the service"},
      {"GET", "/api/service", false, kNothing,
       [](Plane p, Req, Method) { return ServiceNow(p.sim_); },
       "{\"serving\":true,\"back_at\":null,\"restarts\":[]}:\n"
       "whether the driver service listens, and the\n"
       "restarts set for later"},
      {"PUT", "/api/service", false, kNothing,
       [](Plane p, Req req, Method) { return SetService(p.sim_, req); },
       "{\"serving\":false}: down now, connections\n"
       "closed and refused, until {\"serving\":true}"},
      {"POST", "/api/service/restart", false, kNothing,
       [](Plane p, Req req, Method) { return RestartService(p.sim_, req); },
       "{\"down_ms\":3000,\"home\":true}: down now, back\n"
       "once the clock has moved on 3000 ms, the unit\n"
       "homed and dark where \"home\" says so; with\n"
       "\"at_ms\":T, down at t T instead (409 once past)"},
      {"GET", "/api/clock", false, kNothing,
       [](Plane p, Req, Method) { return ClockNow(p.sim_); },
       "{\"clock\":\"manual\",\"t\":MS}"},
      {"POST", "/api/clock/advance", false, kUnit,
       [](Plane p, Req req, Method) { return AdvanceClock(p.sim_, req); },
       "{\"ms\":2000}: a manual clock moves on (1 ms to\n"
       "a day), the axes with it; 409 on a real one"},
  };
  return endpoints;
}

std::string ControlPlane::Help() {
  // "  VERB   PATH                   what it does", wrapped lines under it.
  std::string help;
  for (const Endpoint& endpoint : Endpoints()) {
    std::string left = "  " + std::string(endpoint.verb);
    // Two spaces and the verb are padded to nine characters, so every path starts in the same
    // column: "  GET" gains four spaces, "  DELETE" one. A verb of seven letters would touch its
    // path, and a longer one would be cut.
    left.resize(9, ' ');
    left += endpoint.path;
    if (endpoint.takes_method) left += "METHOD";
    help += HelpEntry(left, endpoint.help, 32);
  }
  return help;
}

// live_ keeps a pointer to sim_, which is declared before it and so is built first and destroyed
// last. Ports that set_ports() stores later are therefore seen through that pointer too.
ControlPlane::ControlPlane(ControlTargets targets) : sim_(std::move(targets)) {
  // The page itself is the table's; its files are served beside it.
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    // Addresses of the table's own elements are kept, not copies, so kPageAssets must stay in
    // place as long as the plane. The route for "/" dereferences page_ without a check and relies
    // on this loop having met an asset with that path.
    const PageAsset& asset = kPageAssets[i];
    if (std::string(asset.path) == "/") {
      page_ = &asset;
    } else {
      assets_.push_back(&asset);
    }
  }
}

HttpResponse ControlPlane::Handle(const HttpRequest& req) {
  HttpResponse refusal;
  // The guard comes before any path is looked at, so a refused request runs no handler, changes
  // nothing and gets neither a 404 nor a 405. It compares against the ports stored by set_ports(),
  // which must be called once they are bound.
  if (RequestRefused(req, sim_.http_port, sim_.watch_port, &refusal))
    return refusal;
  // No row names HEAD, so it is matched as GET and runs the same handler; without this it would
  // end as a 405.
  const std::string verb = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  for (const PageAsset* asset : assets_) {
    if (req.path != asset->path) continue;
    if (verb == "GET") return LiveView::Page(*asset);
    // A known file asked for with another verb is not answered yet: the verb is noted, the search
    // goes on, and the 405 below reports it.
    allowed = "GET";
  }
  // A path may have several rows, so a wrong verb only moves on to the next. PATCH on /api/state
  // passes both of its rows and leaves "GET, PUT" in allowed, while PUT passes the first and is
  // answered by the second.
  for (const Endpoint& endpoint : Endpoints()) {
    std::string method;
    if (endpoint.takes_method) {
      // Searching from position 0 alone makes rfind a test for a prefix. The row's path ends in a
      // slash, so "/api/faults" does not fit "/api/faults/" and goes to the rows for all methods,
      // while "/api/faults/pan" leaves "pan" as the method.
      if (req.path.rfind(endpoint.path, 0) != 0) continue;
      method = req.path.substr(std::strlen(endpoint.path));
    } else if (req.path != endpoint.path) {
      continue;
    }
    if (endpoint.verb != verb) {
      // Keeps a verb from being listed twice. A plain substring search is enough because none of
      // GET, PUT, POST and DELETE occurs within another.
      if (allowed.find(endpoint.verb) == std::string::npos) {
        allowed += allowed.empty() ? "" : ", ";
        allowed += endpoint.verb;
      }
      continue;
    }
    if (endpoint.takes_method) {
      std::string name;
      // The name is checked only once the verb fits, so a wrong verb on an unknown method is a
      // 405, not a complaint about the name. The handler gets the name MethodValue() gives back,
      // not the raw end of the path.
      if (!MethodValue(method, &name, &refusal)) return refusal;
      method = name;
    }
    HttpResponse res = endpoint.route(*this, req, method);
    // Told after the handler has made its change, and only on a 200, so a refused change causes no
    // event. For rows marked kNothing this does nothing.
    if (res.status == 200) Tell(endpoint.changes);
    return res;
  }
  // Nothing was gathered, so no file and no row has this path; otherwise the path exists and only
  // the verb is wrong.
  if (allowed.empty()) return JsonError(404, "no such path: " + req.path);
  HttpResponse res = JsonError(405, req.path + " takes " + allowed);
  res.SetHeader("Allow", allowed);
  return res;
}

// Each bit is tested by itself because a row may combine them: a reset carries 1 | 2 | 4 = 7 and
// sends all three notices, a clock step carries 1 and sends only the first.
void ControlPlane::Tell(unsigned changes) {
  if ((changes & kUnit) != 0) live_.StateChanged();
  if ((changes & kFaults) != 0) live_.FaultsChanged();
  if ((changes & kHistory) != 0) live_.HistoryChanged();
}

}  // namespace ptz_sim
