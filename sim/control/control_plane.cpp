#include "control_plane.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <utility>

#include "command_log.h"
#include "driver_service.h"
#include "page_assets.h"

namespace ptz_sim {
namespace {

using Json = nlohmann::ordered_json;

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

void Answer(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(JsonText(body), "application/json");
}

void Error(httplib::Response& res, int status, const std::string& why) {
  Answer(res, status, Json{{"error", why}});
}

const Json kOk = {{"ok", true}};

// The host part of a Host header: "localhost" of "localhost:48058",
// "[::1]" of "[::1]:48058".
std::string HostName(const std::string& host) {
  const std::size_t colon = host.rfind(':');
  const bool has_port =
      colon != std::string::npos && host.find(']', colon) == std::string::npos;
  return Lower(has_port ? host.substr(0, colon) : host);
}

bool IsLoopbackName(const std::string& host) {
  const std::string name = HostName(host);
  return name == "localhost" || name == "127.0.0.1" || name == "[::1]";
}

// The media type of a Content-Type header, without its parameters.
std::string MediaType(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(),
                            [](unsigned char c) { return std::isspace(c); }),
             type.end());
  return Lower(type);
}

// The request's body as a JSON object of no fields but `known`; false,
// answered 400, when it is not one. An empty body reads as {} where
// `empty_is_object`.
bool BodyObject(const httplib::Request& req, httplib::Response& res,
                bool empty_is_object, const std::vector<std::string>& known,
                Json* body) {
  if (req.body.empty() && empty_is_object) {
    *body = Json::object();
    return true;
  }
  *body = Json::parse(req.body, nullptr, false);
  if (body->is_discarded() || !body->is_object()) {
    Error(res, 400, "the body must be a JSON object");
    return false;
  }
  for (const auto& item : body->items()) {
    if (std::find(known.begin(), known.end(), item.key()) == known.end()) {
      Error(res, 400, "unknown field: " + item.key());
      return false;
    }
  }
  return true;
}

// A whole number in [min, max] from a JSON number.
bool WholeNumber(const Json& value, std::int64_t min, std::int64_t max,
                 std::int64_t* number) {
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(max)) return false;
    *number = static_cast<std::int64_t>(n);
  } else if (value.is_number_integer()) {
    *number = value.get<std::int64_t>();
  } else {
    return false;
  }
  return *number >= min && *number <= max;
}

// A file of the live view's page, with what keeps it to its own scripts and
// out of other sites' frames.
void Serve(const PageAsset& asset, httplib::Response& res) {
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                 "form-action 'none'");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-cache");
  res.status = 200;
  res.set_content(asset.body, asset.content_type);
}

// One server-sent event.
std::string Event(const char* name, const std::string& data) {
  return std::string("event: ") + name + "\ndata: " + data + "\n\n";
}

// What the live view draws with: the axes' ranges and rates, the methods,
// the status codes' names.
std::string Hello() {
  auto axis = [](const AxisSpec& spec) {
    return Json{{"min", spec.min}, {"max", spec.max}, {"rate", spec.rate}};
  };
  Json methods = Json::array();
  for (const ptz_protocol::Method& method : ptz_protocol::kMethods) {
    methods.push_back(method.name);
  }
  Json codes = Json::array();
  for (int code = 0; code <= 16; ++code) {
    codes.push_back(CodeName(static_cast<grpc::StatusCode>(code)));
  }
  return JsonText(Json{{"axes",
                        {{"pan", axis(kPanSpec)},
                         {"tilt", axis(kTiltSpec)},
                         {"zoom", axis(kZoomSpec)},
                         {"focus", {{"min", kFocusMin}, {"max", kFocusMax}}}}},
                       {"methods", methods},
                       {"codes", codes}});
}

// The answer to a name that is no method of the service.
void UnknownMethod(httplib::Response& res, const std::string& text) {
  Error(res, 400,
        "unknown method: " + text + " (one of " + MethodNames() +
            ", or without \"kpd\", any case)");
}

}  // namespace

ControlPlane::ControlPlane(Simulator simulator) : sim_(std::move(simulator)) {
  using Req = const httplib::Request&;
  using Res = httplib::Response&;
  using Method = const std::string&;
  endpoints_ = {
      {"/api/health", false, "GET",
       [this](Req, Res res, Method) { Health(res); }},
      {"/api/state", false, "GET",
       [this](Req, Res res, Method) {
         res.status = 200;
         res.set_content(StateJson(), "application/json");
       }},
      {"/api/events", false, "GET",
       [this](Req, Res res, Method) { Events(res); }},
      {"/api/calls", false, "GET",
       [this](Req req, Res res, Method) { Calls(req, res); }},
      {"/api/calls", false, "DELETE",
       [this](Req, Res res, Method) {
         sim_.history->Clear();
         Answer(res, 200, kOk);
       }},
      {"/api/reset", false, "POST",
       [this](Req req, Res res, Method) { Reset(req, res); }},
      {"/api/faults", false, "GET",
       [this](Req, Res res, Method) { Faults(res); }},
      {"/api/delays", false, "GET",
       [this](Req, Res res, Method) { Delays(res); }},
      {"/api/faults/", true, "PUT",
       [this](Req req, Res res, Method method) { SetFault(req, res, method); }},
      {"/api/faults/", true, "DELETE",
       [this](Req, Res res, Method method) {
         sim_.faults->ClearFailure(method);
         Answer(res, 200, kOk);
       }},
      {"/api/delays/", true, "PUT",
       [this](Req req, Res res, Method method) { SetDelay(req, res, method); }},
      {"/api/delays/", true, "DELETE",
       [this](Req, Res res, Method method) {
         sim_.faults->ClearDelay(method);
         Answer(res, 200, kOk);
       }},
  };
  for (std::size_t i = 0; i < kPageAssetCount; ++i) {
    const PageAsset& asset = kPageAssets[i];
    endpoints_.push_back(
        {asset.path, false, "GET",
         [&asset](Req, Res res, Method) { Serve(asset, res); }});
  }
}

void ControlPlane::Handle(const httplib::Request& req, httplib::Response& res) {
  if (Refused(req, res)) return;
  const std::string verb = req.method == "HEAD" ? "GET" : req.method;
  std::string allowed;
  for (const Endpoint& endpoint : endpoints_) {
    std::string method;
    if (endpoint.takes_method) {
      if (req.path.rfind(endpoint.path, 0) != 0) continue;
      method = req.path.substr(endpoint.path.size());
    } else if (req.path != endpoint.path) {
      continue;
    }
    if (endpoint.verb != verb) {
      if (allowed.find(endpoint.verb) == std::string::npos) {
        allowed += (allowed.empty() ? "" : ", ") + endpoint.verb;
      }
      continue;
    }
    if (endpoint.takes_method) {
      std::string name;
      if (!MethodName(method, &name)) return UnknownMethod(res, method);
      method = name;
    }
    return endpoint.route(req, res, method);
  }
  if (allowed.empty()) return Error(res, 404, "no such path: " + req.path);
  res.set_header("Allow", allowed);
  Error(res, 405, req.path + " takes " + allowed);
}

bool ControlPlane::Refused(const httplib::Request& req,
                           httplib::Response& res) const {
  // A page elsewhere may resolve its own name to 127.0.0.1 (DNS
  // rebinding): what it sends still names that host, not ours.
  const std::string host = req.get_header_value("Host");
  if (!IsLoopbackName(host)) {
    Error(res, 403,
          "the Host header must name this machine's loopback (localhost, "
          "127.0.0.1 or [::1]), not \"" +
              host + "\"");
    return true;
  }
  const bool changes =
      req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  if (!changes) return false;
  if (req.has_header("Origin")) {
    const std::string origin = Lower(req.get_header_value("Origin"));
    const std::string port = ":" + std::to_string(http_port_);
    if (origin != "http://localhost" + port &&
        origin != "http://127.0.0.1" + port &&
        origin != "http://[::1]" + port) {
      Error(res, 403,
            "the Origin " + req.get_header_value("Origin") +
                " is not ptz-sim's own: changes come from its own page or "
                "from programs, which send no Origin");
      return true;
    }
  }
  // A form on another site can post text or form data without asking
  // first; JSON it cannot.
  const bool has_body =
      req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (has_body &&
      MediaType(req.get_header_value("Content-Type")) != "application/json") {
    Error(res, 415, "changes must be sent as Content-Type: application/json");
    return true;
  }
  return false;
}

void ControlPlane::Health(httplib::Response& res) const {
  Answer(res, 200,
         Json{{"ok", true},
              {"grpc_port", sim_.grpc_port},
              {"http_port", http_port_}});
}

std::string ControlPlane::StateJson() const {
  return JsonText(Json{{"unit", UnitJson(sim_.unit->State())},
                       {"calls", sim_.calls_received()},
                       {"t", MillisecondsSince(sim_.started)}});
}

void ControlPlane::CallAnswered(const std::string& json) {
  events_.Publish(Event("call", json));
}

void ControlPlane::Events(httplib::Response& res) {
  std::shared_ptr<EventHub::Viewer> viewer = events_.Join();
  if (viewer == nullptr) {
    return Error(res, 503,
                 "16 viewers are watching already; close one of them, then "
                 "reload");
  }
  // Per stream: what it has said, so that the unit's state goes out while
  // an axis moves (10 a second at most) and once more when it stops.
  struct Stream {
    std::shared_ptr<EventHub::Viewer> viewer;
    bool started = false;
    bool moving = false;
    std::chrono::steady_clock::time_point said;
  };
  auto stream = std::make_shared<Stream>();
  stream->viewer = std::move(viewer);
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, stream](std::size_t, httplib::DataSink& sink) {
        using std::chrono::milliseconds;
        std::string out;
        bool send_state = false;
        if (!stream->started) {
          // A new viewer: what the axes are, the last calls, the unit now.
          stream->started = true;
          out = "retry: 1000\n\n" + Event("hello", Hello());
          const CallHistory::Listing listing = sim_.history->List("", 0);
          const std::size_t first =
              listing.calls.size() > 50 ? listing.calls.size() - 50 : 0;
          for (std::size_t i = first; i < listing.calls.size(); ++i) {
            out += Event("recent", *listing.calls[i]);
          }
          send_state = true;
        } else {
          std::string event;
          if (stream->viewer->Next(&event, milliseconds(100))) {
            out = std::move(event);
            // Whatever else is queued goes in the same write.
            while (out.size() < 64 * 1024 &&
                   stream->viewer->Next(&event, milliseconds(0))) {
              out += event;
            }
          } else if (!stream->viewer->open()) {
            return false;  // dropped, or the simulator is stopping
          }
        }
        const auto now = std::chrono::steady_clock::now();
        const UnitState unit = sim_.unit->State();
        const bool moving = unit.pan.motion != 0 || unit.tilt.motion != 0 ||
                            unit.zoom.motion != 0;
        if (send_state || ((moving || stream->moving) &&
                           now - stream->said >= milliseconds(100))) {
          out += Event("state", StateJson());
          stream->moving = moving;
        }
        if (out.empty() && now - stream->said < std::chrono::seconds(5)) {
          return true;
        }
        if (out.empty()) out = ": still here\n\n";  // finds a viewer gone
        stream->said = now;
        return sink.write(out.data(), out.size());
      });
}

void ControlPlane::Calls(const httplib::Request& req,
                         httplib::Response& res) const {
  std::string method;
  if (req.has_param("method") &&
      !MethodName(req.get_param_value("method"), &method)) {
    return UnknownMethod(res, req.get_param_value("method"));
  }
  std::uint64_t since = 0;
  if (req.has_param("since")) {
    const std::string text = req.get_param_value("since");
    const bool digits =
        !text.empty() && text.size() <= 19 &&
        std::all_of(text.begin(), text.end(),
                    [](unsigned char c) { return std::isdigit(c); });
    if (!digits) {
      return Error(res, 400, "since: a call number, 0 or more, got: " + text);
    }
    since = std::stoull(text);
  }
  const CallHistory::Listing listing = sim_.history->List(method, since);
  // The entries are JSON already: joined, not parsed again.
  std::string body = "{\"calls\":[";
  for (std::size_t i = 0; i < listing.calls.size(); ++i) {
    if (i > 0) body += ',';
    body += *listing.calls[i];
  }
  body += "],\"dropped\":" + std::to_string(listing.dropped) + "}";
  res.status = 200;
  res.set_content(body, "application/json");
}

void ControlPlane::Reset(const httplib::Request& req, httplib::Response& res) {
  Json body;
  if (!BodyObject(req, res, true, {}, &body)) return;
  sim_.faults->Restore();
  sim_.unit->PowerOn();
  sim_.history->Clear();
  Answer(res, 200, kOk);
}

void ControlPlane::Faults(httplib::Response& res) const {
  Json faults = Json::object();
  for (const auto& [method, fault] : sim_.faults->Snapshot()) {
    if (!fault.fail) continue;
    Json entry = {{"code", static_cast<int>(fault.code)},
                  {"name", CodeName(fault.code)},
                  {"message", fault.message}};
    if (fault.times.has_value()) entry["times"] = *fault.times;
    faults[method] = entry;
  }
  Answer(res, 200, faults);
}

void ControlPlane::Delays(httplib::Response& res) const {
  Json delays = Json::object();
  for (const auto& [method, fault] : sim_.faults->Snapshot()) {
    if (fault.delay.count() > 0) delays[method] = {{"ms", fault.delay.count()}};
  }
  Answer(res, 200, delays);
}

void ControlPlane::SetFault(const httplib::Request& req, httplib::Response& res,
                            const std::string& method) {
  Json body;
  if (!BodyObject(req, res, false, {"code", "message", "times"}, &body)) {
    return;
  }

  grpc::StatusCode code = grpc::StatusCode::OK;
  std::int64_t number = 0;
  const Json& code_field = body.contains("code") ? body["code"] : Json();
  const bool code_ok =
      (code_field.is_string() &&
       FailureCode(code_field.get<std::string>(), &code)) ||
      (code_field.is_number() && WholeNumber(code_field, 1, 16, &number));
  if (!code_ok) {
    return Error(res, 400,
                 "code: a failure status, 1-16 or its name such as "
                 "\"UNAVAILABLE\"");
  }
  if (code_field.is_number()) code = static_cast<grpc::StatusCode>(number);

  std::string message;
  if (body.contains("message")) {
    if (!body["message"].is_string()) {
      return Error(res, 400, "message: a string");
    }
    message = body["message"].get<std::string>();
    std::string why;
    if (!FailMessageFits(message, &why)) {
      return Error(res, 400, "message: " + why);
    }
  }
  std::optional<std::uint64_t> times;
  if (body.contains("times")) {
    std::int64_t count = 0;
    if (!WholeNumber(body["times"], 1, INT64_MAX, &count)) {
      return Error(res, 400,
                   "times: how many of the next calls fail, 1 or more");
    }
    times = static_cast<std::uint64_t>(count);
  }
  sim_.faults->SetFailure(method, code, message, times);
  Json answer = {{"method", method},
                 {"code", static_cast<int>(code)},
                 {"name", CodeName(code)},
                 {"message", message}};
  if (times.has_value()) answer["times"] = *times;
  Answer(res, 200, answer);
}

void ControlPlane::SetDelay(const httplib::Request& req, httplib::Response& res,
                            const std::string& method) {
  Json body;
  if (!BodyObject(req, res, false, {"ms"}, &body)) return;
  std::int64_t ms = 0;
  if (!body.contains("ms") ||
      !WholeNumber(body["ms"], 0, kMaxDelay.count(), &ms)) {
    return Error(res, 400,
                 "ms: the delay in milliseconds, 0 to " +
                     std::to_string(kMaxDelay.count()));
  }
  sim_.faults->SetDelay(method, std::chrono::milliseconds(ms));
  Answer(res, 200, Json{{"method", method}, {"ms", ms}});
}

}  // namespace ptz_sim
