// ptz-sim's control plane in-process: requests handed to it as values, as
// the HTTP server hands them, over real parts (unit, fault table, history)
// under a clock the test moves. What only a socket shows is in
// control_plane_e2e_test.cpp.
#include "control_plane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "call_history.h"
#include "fault_table.h"
#include "json_body.h"
#include "ptz_unit.h"
#include "support/json_checks.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ptz_sim::HttpFields;
using ptz_sim::HttpRequest;
using ptz_sim::HttpResponse;

// No socket is opened on this port. set_ports gives the number to the control plane, which
// compares the port in a request's Host and Origin with it; an Origin on port 1, for example, is
// refused.
constexpr int kHttpPort = 48058;
// A second port serving the same control plane, as `ptz-sim run --watch` has.
constexpr int kWatchPort = 48100;
// Host must stay the first entry: requests that need no Content-Type send {kJson[0]} alone. Even a
// read needs a Host, since a request without one is answered with 403.
const HttpFields kJson = {{"Host", "127.0.0.1:48058"},
                          {"Content-Type", "application/json"}};

// A request as the server hands it: the query split off and read into
// parameters.
HttpRequest Request(const std::string& method, const std::string& target,
                    const std::string& body = "",
                    const HttpFields& headers = kJson) {
  HttpRequest req;
  req.method = method;
  req.headers = headers;
  req.body = body;
  // With no '?' find gives npos, and substr(0, npos) is the whole target. Values are not
  // percent-decoded, so a row must write a parameter as the control plane is to see it.
  const std::size_t query = target.find('?');
  req.path = target.substr(0, query);
  if (query != std::string::npos) {
    std::string rest = target.substr(query + 1);
    while (!rest.empty()) {
      // Takes one pair off the front per round. For "since=1&wait_ms=5" the pair is "since=1", 7
      // characters, and 8 are erased so that the '&' goes too; for the last pair erase stops at
      // the string's end. A pair without '=' becomes a name with an empty value, just as "since="
      // does.
      const std::string pair = rest.substr(0, rest.find('&'));
      rest.erase(0, pair.size() + 1);
      const std::size_t equals = pair.find('=');
      req.params.emplace_back(pair.substr(0, equals),
                              equals == std::string::npos
                                  ? ""
                                  : pair.substr(equals + 1));
    }
  }
  return req;
}

// The answer's body; a streamed one read to its end, as the server would.
std::string BodyOf(const HttpResponse& res) {
  if (!res.stream) return res.body;
  // Runs the stream until it returns false. The limit of 100000 pieces ends the loop for a stream
  // that stays open, as the event stream does; the chunk is emptied between pieces so that none is
  // added to the body twice.
  ptz_sim::HttpStream stream = res.stream;
  std::string body;
  std::string chunk;
  for (int piece = 0; piece < 100000 && stream(&chunk); ++piece) {
    body += chunk;
    chunk.clear();
  }
  return body;
}

// The plan the fault table starts from, as if given by --fail: one entry for kpdTilt with code 13,
// INTERNAL, and no count. POST /api/reset must return to it, and a test that compares the whole
// fault list finds kpdTilt there unless it was cleared.
ptz_sim::FaultPlan FlagFaults() {
  ptz_sim::FaultPlan plan;
  ptz_sim::Fault fault;
  fault.fail = true;
  fault.code = grpc::StatusCode::INTERNAL;
  fault.message = "from the flags";
  plan["kpdTilt"].entries = {fault};
  return plan;
}

// Wires the real parts together without a socket. Members are built in the order they are
// declared, and later ones use earlier ones: clock_ reads now_, unit_ reads clock_, and control_
// holds pointers to unit_, faults_, history_ and clock_. control_ must therefore stay last, so
// that it is built after them and destroyed first.
class ControlPlaneTest : public testing::Test {
 protected:
  // Time is the test's on either clock: a real clock reads now_.
  explicit ControlPlaneTest(
      ptz_sim::ClockMode clock = ptz_sim::ClockMode::kReal)
      : clock_(clock, [this] { return now_; }) {
    // Links the history to the viewers: an Add calls this listener, which hands the JSON to
    // control_.CallAnswered, and from there it reaches the event streams. It is set in the
    // constructor's body, when both history_ and control_ exist.
    history_.SetListener([this](const std::string&, const std::string& json) {
      control_.CallAnswered(json);
    });
    control_.set_ports(48057, kHttpPort, kWatchPort);
  }

  HttpResponse Send(const HttpRequest& req) { return control_.Handle(req); }
  Json Get(const std::string& target) {
    const HttpResponse res = Send(Request("GET", target, "", {kJson[0]}));
    const std::string body = BodyOf(res);
    EXPECT_EQ(res.status, 200) << target << ": " << body;
    return Json::parse(body, nullptr, false);
  }
  // A call answered, as the service records it.
  void Call(const std::string& method) {
    // received_ goes up first, so the n in the JSON counts this call too: the first has n 1. The
    // count is kept apart from the history, so DELETE /api/calls and a reset empty history_ and
    // leave received_ alone.
    ++received_;
    history_.Add(method,
                 nlohmann::ordered_json{{"n", received_.load()},
                                        {"method", method}}
                     .dump());
  }

  // Time stands still unless a test adds to it, so positions, waits and timeouts come out exact.
  // It feeds both the simulated clock and the control plane's own timing; under the manual clock,
  // adding to it moves the second and not the first.
  std::chrono::steady_clock::time_point now_{};
  ptz_sim::SimClock clock_;
  ptz_sim::PtzUnit unit_{[this] { return clock_.Now(); }};
  ptz_sim::FaultTable faults_{FlagFaults()};
  ptz_sim::CallHistory history_;
  std::atomic<std::uint64_t> received_{0};
  // 4242 and "0123abcd" come back from /api/health as pid and instance. The received count is
  // passed as a function, so the control plane can read its present value and has no way to change
  // it.
  ptz_sim::ControlPlane control_{ptz_sim::ControlTargets{
      &unit_, &faults_, &history_, [this] { return received_.load(); }, &clock_,
      0, 0, 0, 4242, "0123abcd", nullptr, [this] { return now_; }}};
};

// One request and the answer it must get. target is a std::string, not a const char*, so that a
// row can carry a NUL byte in its path. Headers given in a row replace the defaults as a whole: a
// row that tests an Origin must name a Host again, or it would be refused for the missing Host.
struct Row {
  const char* what;
  const char* method;
  std::string target;
  std::string body;
  int status;
  const char* says;  // in the answer's body
  HttpFields headers = kJson;
};

// Hands the request straight to Handle and reads a streamed answer to its end. It suits requests
// that are answered at once: a response that waits gives its answer through wait, which is not
// asked here.
void Check(ptz_sim::ControlPlane& control, const Row& row) {
  SCOPED_TRACE(row.what);
  const HttpResponse res =
      control.Handle(Request(row.method, row.target, row.body, row.headers));
  ptz_test::ExpectJsonAnswer(res.status, BodyOf(res), res.headers, row.status,
                             row.says);
  EXPECT_EQ(res.content_type, "application/json");
}

TEST_F(ControlPlaneTest, BadRequestsGetAClearErrorAndChangeNothing) {
  // One call is kept beforehand, so that a refused DELETE /api/calls or reset that took effect all
  // the same would show as an empty list at the end.
  Call("kpdPan");
  const std::string port = std::to_string(kHttpPort);
  const std::string big_message(64 * 1024 + 1, 'm');
  // Rows at a limit sit just past it: 18446744073709551616 is 2^64, one more than 64 bits hold,
  // and twenty digits are refused even where they spell 1. The path with a NUL is given its
  // length, 17, because a C string would end after "pan" and name a good method. The body of
  // 397313 spaces gets 413 and not 400, so its size is judged before its JSON. Host and Origin
  // rows try a good name with something before it, after it or in its port.
  const Row rows[] = {
      {"malformed JSON", "PUT", "/api/faults/pan", "{\"code\": 14", 400,
       "JSON object"},
      {"not an object", "PUT", "/api/faults/pan", "[14]", 400, "JSON object"},
      {"no body", "PUT", "/api/faults/pan", "", 400, "JSON object"},
      {"unknown method", "PUT", "/api/faults/kpdSpin", R"({"code":14})", 400,
       "unknown method: kpdSpin"},
      {"unknown method, delay", "PUT", "/api/delays/spin", R"({"ms":5})", 400,
       "unknown method: spin"},
      {"a method with a NUL in it", "PUT",
       std::string("/api/faults/pan\0x", 17), R"({"code":14})", 400,
       "unknown method"},
      {"no method", "DELETE", "/api/faults/", "", 400, "unknown method"},
      {"code 0", "PUT", "/api/faults/pan", R"({"code":0})", 400, "code:"},
      {"code 17", "PUT", "/api/faults/pan", R"({"code":17})", 400, "code:"},
      {"code not a name", "PUT", "/api/faults/pan", R"({"code":"OOPS"})", 400,
       "code:"},
      {"code as digits past 16", "PUT", "/api/faults/pan",
       R"({"code":"99999"})", 400, "code:"},
      {"code missing", "PUT", "/api/faults/pan", R"({"message":"x"})", 400,
       "code:"},
      {"code 1.5", "PUT", "/api/faults/pan", R"({"code":1.5})", 400, "code:"},
      {"message too long", "PUT", "/api/faults/pan",
       Json{{"code", 14}, {"message", big_message}}.dump(), 400,
       "65537 bytes; at most 65536"},
      {"message not text", "PUT", "/api/faults/pan",
       R"({"code":14,"message":7})", 400, "message:"},
      {"negative count", "PUT", "/api/faults/pan", R"({"code":14,"times":-1})",
       400, "times:"},
      {"count of 0", "PUT", "/api/faults/pan", R"({"code":14,"times":0})", 400,
       "times:"},
      {"count as text", "PUT", "/api/faults/pan", R"({"code":14,"times":"2"})",
       400, "times:"},
      {"misspelt field", "PUT", "/api/faults/pan", R"({"code":14,"time":2})",
       400, "unknown field: time"},
      {"negative delay", "PUT", "/api/delays/pan", R"({"ms":-5})", 400, "ms:"},
      {"delay over an hour", "PUT", "/api/delays/pan", R"({"ms":3600001})", 400,
       "ms:"},
      {"delay missing", "PUT", "/api/delays/pan", "{}", 400, "ms:"},
      {"reset with a field", "POST", "/api/reset", R"({"hard":true})", 400,
       "unknown field: hard"},
      {"calls of no method", "GET", "/api/calls?method=spin", "", 400,
       "unknown method: spin"},
      {"calls since no number", "GET", "/api/calls?since=-1", "", 400,
       "since:"},
      {"calls since a number past 64 bits", "GET",
       "/api/calls?since=18446744073709551616", "", 400, "since:"},
      {"calls since nothing", "GET", "/api/calls?since=", "", 400, "since:"},
      {"calls since twenty digits", "GET",
       "/api/calls?since=00000000000000000001", "", 400, "since:"},
      {"a step of nothing", "POST", "/api/clock/advance", R"({"ms":0})", 400,
       "ms: a whole number of milliseconds, 1 to 86400000"},
      {"a step over a day", "POST", "/api/clock/advance", R"({"ms":86400001})",
       400, "ms:"},
      {"a step in fractions", "POST", "/api/clock/advance", R"({"ms":1.5})",
       400, "ms:"},
      {"a step as text", "POST", "/api/clock/advance", R"({"ms":"2000"})", 400,
       "ms:"},
      {"a step of no size", "POST", "/api/clock/advance", "{}", 400, "ms:"},
      {"a step misspelt", "POST", "/api/clock/advance", R"({"s":2})", 400,
       "unknown field: s"},
      {"a real clock moved on", "POST", "/api/clock/advance", R"({"ms":2000})",
       409, "start ptz-sim with --clock manual"},
      {"a clock moved on by GET", "GET", "/api/clock/advance", "", 405,
       "takes POST"},
      {"a wait over a minute", "GET", "/api/calls?since=1&wait_ms=60001", "",
       400, "wait_ms: how long to wait for a call, 0 to 60000 ms"},
      {"a negative wait", "GET", "/api/calls?wait_ms=-1", "", 400, "wait_ms:"},
      {"a wait of no number", "GET", "/api/calls?wait_ms=soon", "", 400,
       "wait_ms:"},
      {"a state until something else", "GET", "/api/state?until=stopped", "",
       400, "until:"},
      {"a state timeout without until", "GET", "/api/state?timeout_ms=10", "",
       400, "timeout_ms: with until=still"},
      {"a state timeout over a minute", "GET",
       "/api/state?until=still&timeout_ms=60001", "", 400, "timeout_ms:"},
      {"code in six digits", "PUT", "/api/faults/pan", R"({"code":"000014"})",
       400, "code:"},
      {"body too large", "PUT", "/api/faults/pan",
       std::string(6 * 64 * 1024 + 4097, ' '), 413, "error"},
      {"unknown path", "GET", "/api/nothing", "", 404, "no such path"},
      {"unknown path, change", "POST", "/api/state/x", "{}", 404,
       "no such path"},
      {"wrong verb", "POST", "/api/state", "{}", 405, "takes GET"},
      {"wrong verb on calls", "PUT", "/api/calls", "{}", 405,
       "takes GET, DELETE"},
      {"every verb of a path, in order", "POST", "/api/faults", "{}", 405,
       "/api/faults takes GET, PUT, DELETE"},
      {"the page changed", "POST", "/", "{}", 405, "/ takes GET"},
      {"the page's script deleted", "DELETE", "/live.js", "", 405,
       "/live.js takes GET"},
      {"a form's text",
       "POST",
       "/api/reset",
       "reset=1",
       415,
       "application/json",
       {{"Host", "localhost"}, {"Content-Type", "text/plain"}}},
      {"a form's fields",
       "PUT",
       "/api/faults/pan",
       "code=14",
       415,
       "application/json",
       {{"Host", "localhost"},
        {"Content-Type", "application/x-www-form-urlencoded"}}},
      {"a multipart form",
       "PUT",
       "/api/faults/pan",
       "code=14",
       415,
       "application/json",
       {{"Host", "localhost"},
        {"Content-Type", "multipart/form-data; boundary=x"}}},
      {"JSON's name inside another type",
       "POST",
       "/api/reset",
       "{}",
       415,
       "application/json",
       {{"Host", "localhost"}, {"Content-Type", "text/application/json"}}},
      {"no content type",
       "POST",
       "/api/reset",
       "{}",
       415,
       "application/json",
       {{"Host", "localhost"}}},
      {"no Host", "GET", "/api/state", "", 403, "Host", {}},
      {"DNS rebinding: a forged host",
       "POST",
       "/api/reset",
       "{}",
       403,
       "Host",
       {{"Host", "attacker.example:" + port},
        {"Content-Type", "application/json"}}},
      {"a forged host reading",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "ptz.attacker.example"}}},
      {"a host that only starts like ours",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "localhost.attacker.example:" + port}}},
      {"a host that only ends like ours",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "evil-localhost:" + port}}},
      {"a host that ends like ours, resetting",
       "POST",
       "/api/reset",
       "{}",
       403,
       "Host",
       {{"Host", "evil-localhost"}, {"Content-Type", "application/json"}}},
      {"a loopback address with more after it",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "127.0.0.1.attacker.example"}}},
      {"an IPv6 host that is not loopback",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "[::2]:" + port}}},
      {"a foreign origin",
       "PUT",
       "/api/faults/pan",
       R"({"code":14})",
       403,
       "Origin",
       {{"Host", "localhost"},
        {"Origin", "http://attacker.example"},
        {"Content-Type", "application/json"}}},
      {"our name on another port",
       "DELETE",
       "/api/calls",
       "",
       403,
       "Origin",
       {{"Host", "localhost"}, {"Origin", "http://localhost:1"}}},
      {"our name over https",
       "DELETE",
       "/api/calls",
       "",
       403,
       "Origin",
       {{"Host", "localhost"}, {"Origin", "https://localhost:" + port}}},
      {"an opaque origin",
       "POST",
       "/api/reset",
       "{}",
       403,
       "Origin",
       {{"Host", "localhost"},
        {"Origin", "null"},
        {"Content-Type", "application/json"}}},
      {"a host with a port of letters",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "localhost:abc"}}},
      {"a host with a name after its port",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "localhost:48058.evil.example"}}},
      {"a host with an empty port",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "localhost:"}}},
      {"a host with a port too large",
       "GET",
       "/api/state",
       "",
       403,
       "Host",
       {{"Host", "127.0.0.1:480580"}}},
      {"two hosts, ours first",
       "GET",
       "/api/state",
       "",
       400,
       "more than one Host",
       {{"Host", "localhost"}, {"Host", "attacker.example"}}},
      {"two origins, ours first",
       "DELETE",
       "/api/calls",
       "",
       400,
       "more than one Origin",
       {{"Host", "localhost"},
        {"Origin", "http://localhost:" + port},
        {"origin", "http://attacker.example"}}},
      {"two content types, JSON first",
       "POST",
       "/api/reset",
       "{}",
       400,
       "more than one Content-Type",
       {{"Host", "localhost"},
        {"Content-Type", "application/json"},
        {"Content-Type", "text/plain"}}},
      {"a foreign origin reading",
       "GET",
       "/api/calls",
       "",
       403,
       "Origin",
       {{"Host", "localhost"}, {"Origin", "http://localhost:8080"}}},
      {"a foreign origin waiting",
       "GET",
       "/api/calls?since=0&wait_ms=1000",
       "",
       403,
       "Origin",
       {{"Host", "localhost"}, {"Origin", "http://127.0.0.1:3000"}}},
      {"another site's page reading",
       "GET",
       "/api/state",
       "",
       403,
       "Sec-Fetch-Site",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}}},
      {"a page on another port of this host",
       "GET",
       "/api/events",
       "",
       403,
       "Sec-Fetch-Site",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-site"}}},
      {"JSON nested past the bound", "PUT", "/api/state",
       std::string(65, '[') + std::string(65, ']'), 400, "nested more than 64"},
      {"a verify nested far past the bound", "POST", "/api/verify",
       R"({"calls":)" + std::string(75000, '[') + std::string(75000, ']') + "}",
       400, "nested more than 64"},
      {"an object of too many members", "PUT", "/api/faults",
       [] {
         // Built in place by a lambda that is called at once: 65 members, k0 to k64, one over the
         // 64 an object may have. None of the names is a method, so the error shows that the width
         // is judged before the names.
         Json wide = Json::object();
         for (int i = 0; i < 65; ++i) wide["k" + std::to_string(i)] = i;
         return wide.dump();
       }(),
       400, "more than 64 members"},
  };
  // Directions are numbers here: 2 is positive, 1 stop and 0 negative. Pan turns 60 degrees a
  // second, so after 500 ms it stands at 30.0 and is still moving; a reset or a PUT /api/state
  // that took effect in spite of its refusal would stop or move it.
  unit_.Move(ptz_sim::Axis::kPan, 2);
  now_ += 500ms;
  // Taken after the last change to now_. Time then stands still through all the rows, so the unit
  // must compare equal afterwards although an axis is in motion.
  const Json unit_before = Get("/api/state").at("unit");
  for (const Row& row : rows) Check(control_, row);

  // Nothing of it took: the faults are the command line's, no delays, the
  // unit where it was, the history as it was, the clock as it runs.
  EXPECT_EQ(Get("/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  EXPECT_EQ(Get("/api/delays"), Json::object());
  // calls is the count of calls received, 1 from the call above. The history's list is looked at
  // on its own below, since a clear would empty the list and leave this count. t is the
  // milliseconds the clock has run, 500.
  const Json state = Get("/api/state");
  EXPECT_EQ(state.at("unit"), unit_before);
  EXPECT_EQ(state.at("calls"), 1);
  EXPECT_EQ(state.at("t"), 500);
  EXPECT_EQ(Get("/api/calls").at("calls").size(), 1u);
}

TEST_F(ControlPlaneTest, EachEndpointDoesWhatItSays) {
  const std::string port = std::to_string(kHttpPort);
  // Numbered 1 to 3: pan, light, pan. A filtered list still moves the cursor over what it left
  // out: method=LIGHT returns n 2 alone, yet next is 3, so a reader that goes on from there does
  // not start again at call 2.
  Call("kpdPan");
  Call("kpdLight");
  Call("kpdPan");
  // The rows run in order on one control plane and build on each other. zoom's failure and the
  // delays of reset and light are set and later cleared, and zoom's delay of 0 leaves no entry, so
  // pan's 200 ms is the one delay at the end. The rows at 30001 and 30000 ms mark an edge: the
  // note comes past 30 s, while the text expected for 30000 closes its brace right after the
  // number, so no note may follow.
  const Row rows[] = {
      {"health", "GET", "/api/health", "", 200,
       R"({"ok":true,"grpc_port":48057,"http_port":48058,"pid":4242,)"
       R"("instance":"0123abcd"})"},
      {"health, by name in any case",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "LocalHost:" + port}}},
      {"health, by name without a port",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"host", "localhost"}}},
      {"our page on the port a run is watched on",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost:48100"}, {"Origin", "http://[::1]:48100"}}},
      {"health over IPv6's name",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "[::1]:" + port}}},
      {"HEAD as GET",
       "HEAD",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "[::1]"}}},
      {"from our own page, reading",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port},
        {"Sec-Fetch-Site", "same-origin"}}},
      {"typed into the address bar",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "none"}}},
      {"state", "GET", "/api/state", "", 200, R"({"unit":{"pan":0.0,)"},
      {"calls", "GET", "/api/calls", "", 200, R"({"calls":[{"n":1,)"},
      {"calls since", "GET", "/api/calls?since=2", "", 200,
       R"({"calls":[{"n":3,"method":"kpdPan"}],"dropped":0,"next":3})"},
      {"calls of a method", "GET", "/api/calls?method=LIGHT", "", 200,
       R"({"calls":[{"n":2,"method":"kpdLight"}],"dropped":0,"next":3})"},
      {"calls since, with leading zeros", "GET", "/api/calls?since=0002", "",
       200, R"({"calls":[{"n":3,)"},
      {"a failure, by name, for 2 calls", "PUT", "/api/faults/LIGHT",
       R"({"code":"unavailable","message":"lamp offline","times":2})", 200,
       R"("method":"kpdLight","code":14,"name":"UNAVAILABLE")"},
      {"a failure until cleared", "PUT", "/api/faults/kpdZoom", R"({"code":9})",
       200, R"("method":"kpdZoom","code":9)"},
      {"a message of 64 KiB", "PUT", "/api/faults/focus",
       Json{{"code", 2}, {"message", std::string(64 * 1024, 'm')}}.dump(), 200,
       R"("method":"kpdFocus")"},
      {"from our own page",
       "PUT",
       "/api/delays/pan",
       R"({"ms":200})",
       200,
       R"({"method":"kpdPan","ms":200})",
       {{"Host", "localhost:" + port},
        {"Origin", "http://localhost:" + port},
        {"Content-Type", "application/json; charset=utf-8"}}},
      {"from our own page by address",
       "PUT",
       "/api/delays/zoom",
       R"({"ms":0})",
       200,
       R"({"method":"kpdZoom","ms":0})",
       {{"Host", "127.0.0.1:" + port},
        {"Origin", "http://127.0.0.1:" + port},
        {"Content-Type", "Application/JSON"}}},
      {"a delay", "PUT", "/api/delays/kpdReset", R"({"ms":50})", 200,
       R"("ms":50)"},
      {"a delay past ptzctl's deadline", "PUT", "/api/delays/light",
       R"({"ms":30001})", 200,
       R"({"method":"kpdLight","ms":30001,"note":"ptzctl gives up on a call )"
       R"(after 30 s: its calls of kpdLight will fail with 4)"},
      {"ptzctl's deadline itself", "PUT", "/api/delays/light",
       R"({"ms":30000})", 200, R"({"method":"kpdLight","ms":30000})"},
      {"that delay cleared",
       "DELETE",
       "/api/delays/light",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a fault cleared",
       "DELETE",
       "/api/faults/zoom",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a delay cleared",
       "DELETE",
       "/api/delays/reset",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
      {"a method without a fault cleared",
       "DELETE",
       "/api/faults/kpdPan",
       "",
       200,
       "\"ok\"",
       {{"Host", "localhost"}}},
  };
  for (const Row& row : rows) Check(control_, row);

  // times is still 2 and the longest message allowed, 65536 bytes, is uncut: listing the faults
  // uses none of them up and shortens nothing.
  const Json faults = Get("/api/faults");
  EXPECT_EQ(faults.at("kpdLight"),
            Json::parse(R"({"code":14,"name":"UNAVAILABLE",)"
                        R"("message":"lamp offline","times":2})"));
  EXPECT_EQ(faults.at("kpdFocus").at("message").get<std::string>().size(),
            64u * 1024);
  EXPECT_FALSE(faults.contains("kpdZoom"));
  EXPECT_TRUE(faults.contains("kpdTilt"));  // the command line's
  EXPECT_EQ(Get("/api/delays"), Json::parse(R"({"kpdPan":{"ms":200}})"));

  // DELETE /api/calls forgets the calls; numbering goes on.
  Check(control_, {"calls cleared", "DELETE", "/api/calls", "", 200, "\"ok\"",
                   {{"Host", "localhost"}}});
  EXPECT_EQ(Get("/api/calls"),
            Json::parse(R"({"calls":[],"dropped":0,"next":3})"));
  EXPECT_EQ(Get("/api/state").at("calls"), 3);
}

// Preconditions: PUT /api/state puts the unit where a test case starts, at
// once; what it leaves out stays as it is, a moving axis moving on.
TEST_F(ControlPlaneTest, PutStatePutsTheUnitThereAtOnce) {
  // Both axes are set moving, then a second passes. Tilt reaches its limit of -30.0 and stops by
  // itself, which is why the answer shows it at rest though the body does not name it. Pan is at
  // 60.0 and moving when the request puts it at 165.5, and being put there stops it.
  unit_.Move(ptz_sim::Axis::kPan, 2);
  unit_.Move(ptz_sim::Axis::kTilt, 0);
  now_ += 1s;
  Check(control_, {"pan set while it moves", "PUT", "/api/state",
                   R"({"pan":165.5,"focus":1000,"light":true})", 200,
                   R"({"unit":{"pan":165.5,"tilt":-30.0,"zoom":1.0,)"
                   R"("focus":1000,"light":true,"motion":{"pan":0,"tilt":0,)"});
  // Had pan kept moving, this second would have carried it on to its limit of 170.0.
  now_ += 1s;  // pan stands where it was put
  Json unit = Get("/api/state").at("unit");
  EXPECT_EQ(unit.at("pan"), 165.5);
  // Zoom is in motion when the request puts it at its lower limit. Move returns false for a step
  // further into a limit: tilt at 90 going positive, zoom at 1 going negative.
  unit_.Move(ptz_sim::Axis::kZoom, 2);
  now_ += 1s;
  Check(control_, {"tilt and zoom at their limits", "PUT", "/api/state",
                   R"({"tilt":90,"zoom":1})", 200, R"("zoom":1.0,)"});
  // A move further into the limit it was put at is refused, as ever.
  EXPECT_FALSE(unit_.Move(ptz_sim::Axis::kTilt, 2));
  EXPECT_FALSE(unit_.Move(ptz_sim::Axis::kZoom, 0));

  // Several rows put a good value beside a bad one, because the body has to be judged as a whole
  // before any of it is applied. With {"pan":0,"zoom":21}, applying field by field would turn pan
  // from 165.5 to 0 before zoom is refused, and the comparison with the state read beforehand
  // would fail.
  const Row bad[] = {
      {"pan past its limit", "PUT", "/api/state", R"({"pan":170.5})", 400,
       "pan: a number from -170.0 to 170.0"},
      {"tilt under its limit", "PUT", "/api/state", R"({"tilt":-31})", 400,
       "tilt:"},
      {"zoom under 1", "PUT", "/api/state", R"({"zoom":0.5})", 400, "zoom:"},
      {"focus over 1000", "PUT", "/api/state", R"({"focus":1001})", 400,
       "focus: a whole number from 0 to 1000"},
      {"focus in fractions", "PUT", "/api/state", R"({"focus":1.5})", 400,
       "focus:"},
      {"light as a word", "PUT", "/api/state", R"({"light":"on"})", 400,
       "light: true or false"},
      {"pan as text", "PUT", "/api/state", R"({"pan":"90"})", 400, "pan:"},
      {"a good value beside a bad one", "PUT", "/api/state",
       R"({"pan":0,"zoom":21})", 400, "zoom:"},
      {"good axes beside a bad focus", "PUT", "/api/state",
       R"({"pan":90,"tilt":10,"focus":1001})", 400, "focus:"},
      {"good axes beside a bad light", "PUT", "/api/state",
       R"({"pan":90,"zoom":2,"light":1})", 400, "light:"},
      {"nothing to set", "PUT", "/api/state", "{}", 400, "nothing to set"},
      {"motion is not set", "PUT", "/api/state", R"({"motion":{"pan":1}})", 400,
       "unknown field: motion"},
  };
  const Json before = Get("/api/state").at("unit");
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/state").at("unit"), before);
}

// What GET /api/faults and /api/delays give goes back unchanged with PUT,
// whole or an entry at a time; DELETE clears every one; a table with one
// bad entry changes nothing.
TEST_F(ControlPlaneTest, FaultsAndDelaysRoundTripAndClearWhole) {
  // kpdZoom gets both a failure and a delay, so that clearing one table can be seen to leave the
  // other's entry for the same method. std::nullopt means no count: the failure is not used up by
  // calls and stays until it is cleared.
  faults_.SetFailure("kpdLight", grpc::StatusCode::UNAVAILABLE, "lamp", 2);
  faults_.SetFailure("kpdZoom", grpc::StatusCode::ABORTED, "", std::nullopt);
  faults_.SetDelay("kpdPan", 200ms);
  faults_.SetDelay("kpdZoom", 50ms);
  const Json faults = Get("/api/faults");
  const Json delays = Get("/api/delays");
  // Stops the test if the tables are not the ones the round trip needs: light, zoom and tilt with
  // failures, pan and zoom with delays. Empty tables would go out and come back equal and show
  // nothing.
  ASSERT_EQ(faults.size(), 3u);  // the command line's kpdTilt too
  ASSERT_EQ(delays.size(), 2u);

  Check(control_, {"all faults cleared", "DELETE", "/api/faults", "", 200,
                   "\"ok\"", {{"Host", "localhost"}}});
  EXPECT_EQ(Get("/api/faults"), Json::object());
  EXPECT_EQ(Get("/api/delays"), delays);  // delays stay
  Check(control_, {"all delays cleared", "DELETE", "/api/delays", "", 200,
                   "\"ok\"", {{"Host", "localhost"}}});
  EXPECT_EQ(Get("/api/delays"), Json::object());

  // The text of an earlier GET is sent back as it was, so fields that GET adds, such as name
  // beside code, have to be accepted on the way in.
  Check(control_, {"faults put back", "PUT", "/api/faults", faults.dump(), 200,
                   R"({"kpdLight":{"code":14,)"});
  Check(control_, {"delays put back", "PUT", "/api/delays", delays.dump(), 200,
                   R"({"kpdPan":{"ms":200},"kpdZoom":{"ms":50}})"});
  EXPECT_EQ(Get("/api/faults"), faults);
  EXPECT_EQ(Get("/api/delays"), delays);
  // An entry as GET gave it, name and all.
  Check(control_, {"an entry put back", "PUT", "/api/faults/light",
                   faults.at("kpdLight").dump(), 200,
                   R"("code":14,"name":"UNAVAILABLE","message":"lamp","times":2)"});
  // A code may be given by its name alone, in lower case too: data_loss is 15. This adds an entry
  // for focus, which is why the faults are read afresh below and not compared with the earlier
  // copy.
  Check(control_, {"a name alone", "PUT", "/api/faults/focus",
                   R"({"name":"data_loss"})", 200, R"("code":15)"});

  // Where a good entry stands before the bad one, as light with code 14 does before pan with 99,
  // neither may be stored. Light now has the message "lamp" and a count of 2, so storing entries
  // while they are read would show as a change. The error gives the method's full name, kpdPan,
  // though the body says pan.
  const Row bad[] = {
      {"a table of no method", "PUT", "/api/faults",
       R"({"kpdLight":{"code":14},"kpdSpin":{"code":14}})", 400,
       "unknown method: kpdSpin"},
      {"a bad entry after a good one", "PUT", "/api/faults",
       R"({"light":{"code":14},"pan":{"code":99}})", 400, "kpdPan: code:"},
      {"an entry not an object", "PUT", "/api/faults", R"({"pan":14})", 400,
       "kpdPan: a JSON object"},
      {"a name that is not the code", "PUT", "/api/faults/pan",
       R"({"code":14,"name":"ABORTED"})", 400, "name: ABORTED is not code 14"},
      {"a table not an object", "PUT", "/api/faults", "[]", 400,
       "JSON object, by method"},
      {"a delay table with a bad delay", "PUT", "/api/delays",
       R"({"pan":{"ms":5},"tilt":{"ms":-1}})", 400, "kpdTilt: ms:"},
      {"a delay entry with a stray field", "PUT", "/api/delays",
       R"({"pan":{"ms":5,"times":2}})", 400, "kpdPan: unknown field: times"},
  };
  const Json faults_now = Get("/api/faults");
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/faults"), faults_now);
  EXPECT_EQ(Get("/api/delays"), delays);

  // Failures put on methods that have delays, whole or one, leave them.
  Check(control_, {"faults put over delays", "PUT", "/api/faults",
                   faults.dump(), 200, R"({"kpdLight":{"code":14,)"});
  Check(control_, {"an entry put over a delay", "PUT", "/api/faults/pan",
                   R"({"code":10})", 200, R"("code":10)"});
  // Failures and delays of one method are kept apart: pan's new failure leaves its 200 ms, and
  // zoom's failure put back leaves its 50 ms.
  EXPECT_EQ(Get("/api/delays"), delays);
}

// A method may hold several entries, holds among them: a list goes in as
// one request and comes back unchanged, whole or by method, and neither the
// delays' table nor its clearing touches them.
TEST_F(ControlPlaneTest, SeveralEntriesPerMethodRoundTripBesideTheDelays) {
  // Three entries for one method, each of another kind: a failure for 2 calls with "on", a refusal
  // of "off" once 1 such call has passed, and a hold of 60000 ms for one call with "on". Their
  // order is part of the value and must come back the same.
  const std::string lamp =
      R"([{"code":14,"name":"UNAVAILABLE","message":"lamp","times":2,)"
      R"("argument":"on"},{"state":false,"argument":"off","after":1},)"
      R"({"delay_ms":60000,"argument":"on","times":1}])";
  Check(control_, {"a list for one method", "PUT", "/api/faults/light", lamp,
                   200, R"({"method":"kpdLight","faults":[{"code":14,)"});
  Check(control_, {"a hold with a failure", "PUT", "/api/faults/zoom",
                   R"({"code":"aborted","delay_ms":250})", 200,
                   R"({"method":"kpdZoom","code":10,"name":"ABORTED",)"
                   R"("message":"","delay_ms":250})"});
  // A plain delay for the same method, kept beside the entries. It belongs to /api/delays and is
  // written ms; the holds among the entries belong to /api/faults and are written delay_ms.
  // Neither table may take in the other's.
  Check(control_, {"a plain delay", "PUT", "/api/delays/light", R"({"ms":40})",
                   200, R"({"method":"kpdLight","ms":40})"});
  const Json faults = Get("/api/faults");
  EXPECT_EQ(faults.at("kpdLight"), Json::parse(lamp));

  // The delays' whole table, put or cleared, leaves every entry as it was:
  // refusal, argument, after and hold included.
  Check(control_, {"delays put whole", "PUT", "/api/delays",
                   R"({"pan":{"ms":5}})", 200, R"({"kpdPan":{"ms":5}})"});
  // Putting the delays whole replaces that table: light's 40 ms are gone and pan's 5 ms are there,
  // while the fault list has not changed in any field.
  EXPECT_EQ(Get("/api/faults"), faults);
  Check(control_,
        {"delays cleared", "DELETE", "/api/delays", "", 200, "\"ok\""});
  EXPECT_EQ(Get("/api/faults"), faults);
  EXPECT_EQ(Get("/api/delays"), Json::object());

  Check(control_,
        {"faults cleared", "DELETE", "/api/faults", "", 200, "\"ok\""});
  Check(control_, {"the whole table put back", "PUT", "/api/faults",
                   faults.dump(), 200, "\"kpdLight\":[{"});
  EXPECT_EQ(Get("/api/faults"), faults);

  // 65 entries of {"code":14}, one over the limit of 64 for a method. A comma goes before each
  // entry but the first, so the text is well-formed JSON and is refused for its length alone.
  std::string too_many = "[";
  for (int i = 0; i < 65; ++i)
    too_many += (i ? "," : "") + std::string("{\"code\":14}");
  too_many += "]";
  // Errors count entries from 0, so "entry 1" is the second of a list. Holds of 0 and of 3600001
  // ms lie just outside the range allowed. An entry also needs something to do: times alone names
  // no failure, refusal or hold, and is refused for the missing code.
  const Row bad[] = {
      {"a bad entry in a list", "PUT", "/api/faults/light",
       R"([{"code":14},{"code":99}])", 400, "entry 1: code:"},
      {"a list's entry not an object", "PUT", "/api/faults",
       R"({"light":[{"code":14},7]})", 400, "kpdLight: entry 1: a JSON object"},
      {"too many entries", "PUT", "/api/faults/light", too_many, 400,
       "at most 64 entries"},
      {"a hold of nothing", "PUT", "/api/faults/light", R"({"delay_ms":0})",
       400, "delay_ms:"},
      {"a hold past an hour", "PUT", "/api/faults/light",
       R"({"delay_ms":3600001})", 400, "delay_ms:"},
      {"nothing but a count", "PUT", "/api/faults/light", R"({"times":2})", 400,
       "code:"},
  };
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/faults"), faults);
}

// A fault may refuse instead of failing, and pick its calls by argument and
// by how many pass first; what GET gives says so, and goes back with PUT.
TEST_F(ControlPlaneTest, FaultsRefuseAndPickTheirCalls) {
  // Arguments come back in the journal's spelling: "-0" is 0, which focus writes as "0" and a
  // direction as "nega". A direction that has no name, such as 7, stays a number. A field that
  // changes nothing is left out of the answer: reset's after of 0 lets no call pass first and is
  // not repeated.
  const Row good[] = {
      {"a refusal", "PUT", "/api/faults/pan", R"({"state":false,"times":1})",
       200, R"({"method":"kpdPan","state":false,"times":1})"},
      {"the lamp-on call fails twice after three good ones", "PUT",
       "/api/faults/light",
       R"({"code":14,"message":"lamp","argument":"on","after":3,"times":2})",
       200,
       R"({"method":"kpdLight","code":14,"name":"UNAVAILABLE",)"
       R"("message":"lamp","times":2,"argument":"on","after":3})"},
      {"focus steps as the journal spells them", "PUT", "/api/faults/focus",
       R"({"code":2,"argument":"-9223372036854775808"})", 200,
       R"("argument":"-9223372036854775808")"},
      {"a direction outside the names", "PUT", "/api/faults/tilt",
       R"({"state":false,"argument":"7"})", 200, R"("argument":"7")"},
      {"focus steps of minus zero, which the journal spells 0", "PUT",
       "/api/faults/focus", R"({"code":2,"argument":"-0"})", 200,
       R"("argument":"0")"},
      {"a direction of minus zero, which the journal names nega", "PUT",
       "/api/faults/zoom", R"({"code":2,"argument":"-0"})", 200,
       R"("argument":"nega")"},
      {"reset's flag", "PUT", "/api/faults/reset",
       R"({"code":13,"argument":"true","after":0})", 200,
       R"({"method":"kpdReset","code":13,"name":"INTERNAL","message":"",)"
       R"("argument":"true"})"},
  };
  for (const Row& row : good) Check(control_, row);
  // What GET gives is sent back whole and read again. If PUT refused a spelling that GET returns,
  // or changed it on the way, one of the two checks below would fail.
  const Json faults = Get("/api/faults");
  EXPECT_EQ(faults.at("kpdPan"), Json::parse(R"({"state":false,"times":1})"));
  Check(control_, {"all of it put back", "PUT", "/api/faults", faults.dump(),
                   200, R"("kpdLight":{"code":14,)"});
  EXPECT_EQ(Get("/api/faults"), faults);

  // Calls are picked by the argument as the journal spells it, so another spelling is refused and
  // not kept as a fault that matches no call. "2" is refused for pan, where the journal writes
  // "posi", as are "05" for focus and "ON" for the lamp. A refusal stands alone: state false
  // excludes a code and a message.
  const Row bad[] = {
      {"state true", "PUT", "/api/faults/pan", R"({"state":true})", 400,
       "state: false alone"},
      {"a refusal with a code", "PUT", "/api/faults/pan",
       R"({"state":false,"code":14})", 400, "state: false alone"},
      {"a refusal with a message", "PUT", "/api/faults/pan",
       R"({"state":false,"message":"x"})", 400, "state: false alone"},
      {"a lamp argument in capitals", "PUT", "/api/faults/light",
       R"({"code":14,"argument":"ON"})", 400,
       "argument: for kpdLight, as the journal spells it: on or off"},
      {"a pan argument for the lamp", "PUT", "/api/faults/light",
       R"({"code":14,"argument":"posi"})", 400, "argument: for kpdLight"},
      {"a direction by the number the journal names", "PUT",
       "/api/faults/pan", R"({"code":14,"argument":"2"})", 400,
       "argument: for kpdPan"},
      {"focus steps in fractions", "PUT", "/api/faults/focus",
       R"({"code":14,"argument":"1.5"})", 400, "argument: for kpdFocus"},
      {"focus steps with a leading zero", "PUT", "/api/faults/focus",
       R"({"code":14,"argument":"05"})", 400, "argument: for kpdFocus"},
      {"an argument as a boolean", "PUT", "/api/faults/light",
       R"({"code":14,"argument":true})", 400, "argument:"},
      {"a negative after", "PUT", "/api/faults/light",
       R"({"code":14,"after":-1})", 400, "after: how many matching calls"},
  };
  for (const Row& row : bad) Check(control_, row);
  EXPECT_EQ(Get("/api/faults"), faults);
}

// The service going down and coming back is kept among the calls: a verify
// may place it, in time, and one that expects only calls looks past it.
TEST_F(ControlPlaneTest, VerifyPlacesTheServiceAmongTheCalls) {
  // A journal of 3.2 seconds: pan starts at t 0, the service goes down at 100, is up again at
  // 3100, and pan stops at 3200. The entries are written out and not made by real calls, so their
  // times are known exactly.
  const char* const kept[] = {
      R"({"n":1,"method":"kpdPan","argument":"posi","ok":true,"t":0})",
      R"({"event":"down","t":100,"back_at":3100})",
      R"({"event":"up","t":3100})",
      R"({"n":2,"method":"kpdPan","argument":"stop","ok":true,"t":3200})",
  };
  for (const char* entry : kept) {
    // The history files each entry under a method. The two events have none, so value supplies an
    // empty name for them, where at would throw.
    const Json json = Json::parse(entry);
    history_.Add(json.value("method", ""), entry);
  }
  // after_ms counts from the entry that met the previous expectation, call or event. With the
  // events listed, up comes 3100 - 100 = 3000 ms after down and the stop 3200 - 3100 = 100 ms
  // after up; with calls alone the stop comes 3200 ms after the start. Under exact, an event that
  // is not listed is a mismatch. The backslashes inside the raw strings are part of the JSON
  // answer, which escapes its quotes.
  const Row rows[] = {
      {"a restart, exactly and in time", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"event":"down",)"
       R"("t":100},{"event":"up","after_ms":3000},)"
       R"({"method":"pan","argument":"stop","after_ms":100}],"exact":true})",
       200, R"({"ok":true})"},
      {"calls alone, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop","after_ms":3200}]})",
       200, R"({"ok":true})"},
      {"calls alone, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan"}],"exact":true})", 409,
       R"(the service down, expected a call of kpdPan)"},
      {"up where it went down", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"event":"up"}],"exact":true})", 409,
       R"(the service down, expected the service up)"},
      {"a call where the service went down", "POST", "/api/verify",
       R"({"calls":[{"event":"down"}],"exact":true})", 409,
       R"(a call, expected the service down)"},
      {"back too late", "POST", "/api/verify",
       R"({"calls":[{"event":"down"},{"event":"up","after_ms":2000,)"
       R"("tolerance_ms":500}]})",
       409, "came 3000 ms after the previous expected call"},
      {"no such event", "POST", "/api/verify",
       R"({"calls":[{"event":"restart"}]})", 400, R"(event: \"down\" or)"},
      {"an event with a call's field", "POST", "/api/verify",
       R"({"calls":[{"event":"down","method":"pan"}]})", 400,
       "calls[0]: unknown field: method"},
  };
  for (const Row& row : rows) Check(control_, row);
}

// Verify: the calls after a cursor against the expected ones, in order,
// exactly or among others, with their timing; the first mismatch named.
TEST_F(ControlPlaneTest, VerifySaysWhetherTheCallsCameAsExpected) {
  // Pan turns for two seconds, the lamp goes on meanwhile, and a second lamp call fails. The
  // figures agree with each other: at 60 degrees a second pan stands at 30.0 at t 500 and at 120.0
  // at t 2000. The failed call leaves the lamp on but has ok and state false, a code and a
  // message, so each of these can be asked about.
  const char* const calls[] = {
      R"({"n":1,"method":"kpdPan","argument":"posi","ok":true,"state":true,"t":0,)"
      R"("unit":{"pan":0.0,"light":false,"motion":{"pan":1,"tilt":0,"zoom":0}}})",
      R"({"n":2,"method":"kpdLight","argument":"on","ok":true,"state":true,"t":500,)"
      R"("unit":{"pan":30.0,"light":true,"motion":{"pan":1,"tilt":0,"zoom":0}}})",
      R"({"n":3,"method":"kpdPan","argument":"stop","ok":true,"state":true,"t":2000,)"
      R"("unit":{"pan":120.0,"light":true,"motion":{"pan":0,"tilt":0,"zoom":0}}})",
      R"({"n":4,"method":"kpdLight","argument":"on","ok":false,"code":14,)"
      R"("message":"lamp offline","state":false,"t":2100,)"
      R"("unit":{"pan":120.0,"light":true,"motion":{"pan":0,"tilt":0,"zoom":0}}})",
  };
  for (const char* call : calls) {
    ++received_;
    // since goes by the history's own numbering, while the rows look for the n written in the
    // text. Adding the four in order to an empty history makes both run from 1 to 4.
    history_.Add(Json::parse(call).at("method"), call);
  }
  // Without exact, an expectation takes the first later call that fits its method, argument and
  // outcome, and the calls between are passed over. Time and unit are judged after that choice: a
  // lamp call expected at 2100 ms is matched with n 2, which came at 500, and fails, though n 4
  // came at 2100. In the answer, at is the expectation's index from 0; expected is null for a call
  // too many, and got is null for one that did not come.
  const Row rows[] = {
      {"all four, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"method":"light"},)"
       R"({"method":"kpdPan","argument":"stop","after_ms":1500},)"
       R"({"method":"light","ok":false,"code":14}],"exact":true})",
       200, R"({"ok":true})"},
      {"pan for two seconds, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop","after_ms":2000,"tolerance_ms":0}]})",
       200, R"({"ok":true})"},
      {"within the tolerance", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1990,)"
       R"("tolerance_ms":10}]})",
       200, R"({"ok":true})"},
      {"since a cursor", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","argument":"stop"},)"
       R"({"method":"light","state":false,"code":14}],"exact":true})",
       200, R"({"ok":true})"},
      {"nothing expected, nothing came", "POST", "/api/verify",
       R"({"since":4,"calls":[],"exact":true})", 200, R"({"ok":true})"},
      {"too late", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1900,)"
       R"("tolerance_ms":50}]})",
       409,
       R"({"ok":false,"at":1,"expected":{"method":"pan","after_ms":1900,)"
       R"("tolerance_ms":50},"got":{"n":3,)"},
      {"too late: the why", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":1900}]})", 409,
       "came 2000 ms after the previous expected call, expected 1900 ± 0 ms"},
      {"something between, exactly", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},)"
       R"({"method":"pan","argument":"stop"}],"exact":true})",
       409,
       R"("at":1,"expected":{"method":"pan","argument":"stop"},)"
       R"("got":{"n":2,"method":"kpdLight")"},
      {"something between: the why", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan"}],"exact":true})", 409,
       R"(method \"kpdLight\", expected \"kpdPan\")"},
      {"a call after the last expected", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan"}],"exact":true})", 409,
       R"({"ok":false,"at":1,"expected":null,"got":{"n":4,)"},
      {"a call that never came", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light"},{"method":"reset"}],)"
       R"("exact":true})",
       409,
       R"("at":1,"expected":{"method":"reset"},"got":null,"why":"no call: )"
       R"(only 1 of the 2 expected calls came")"},
      {"out of order, among others", "POST", "/api/verify",
       R"({"calls":[{"method":"light","ok":false},{"method":"pan",)"
       R"("argument":"posi"}]})",
       409,
       R"("at":1,"expected":{"method":"pan","argument":"posi"},"got":null,)"
       R"("why":"no such call after the previous expected one")"},
      {"the wrong argument", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"}],"exact":true})", 409,
       R"("why":"argument \"posi\", expected \"nega\"")"},
      {"a failure expected to pass", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","code":0}]})", 409,
       R"("got":{"n":4,)"},
      {"a failure expected to pass: the why", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","code":0}]})", 409,
       R"("why":"no such call; the first of its method: code 14, expected 0")"},
      {"too early by a second", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":3000,)"
       R"("tolerance_ms":50}]})",
       409, "came 2000 ms after the previous expected call, expected 3000"},
      {"the first that matches counts, off in time or not", "POST",
       "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi"},{"method":"light",)"
       R"("after_ms":2100}]})",
       409, "came 500 ms after the previous expected call, expected 2100"},
      {"the unit after each call, and the failure's message", "POST",
       "/api/verify",
       R"({"calls":[{"method":"pan","argument":"posi","t":0,)"
       R"("unit":{"pan":0,"motion":{"pan":1}}},)"
       R"({"method":"pan","argument":"stop","t":1990,"tolerance_ms":10,)"
       R"("unit":{"pan":119.9,"light":true,"motion":{"pan":0,"tilt":0}},)"
       R"("tolerance":0.1},)"
       R"({"method":"light","code":14,"message":"lamp offline"}]})",
       200, R"({"ok":true})"},
      {"a position off by more than its tolerance", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","unit":{"pan":119},)"
       R"("tolerance":0.5}]})",
       409, R"("why":"unit.pan 120.0, expected 119 ± 0.5")"},
      {"a position off with no tolerance given", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","unit":{"pan":120.001}}]})", 409,
       R"("why":"unit.pan 120.0, expected 120.001 ± 0.0")"},
      {"the lamp not as expected", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"light":true}}]})", 409,
       R"("why":"unit.light false, expected true")"},
      {"at the wrong time on the clock", "POST", "/api/verify",
       R"({"since":2,"calls":[{"method":"pan","t":2500,"tolerance_ms":100}]})",
       409, R"("why":"came at t 2000, expected 2500 ± 100 ms")"},
      {"another message", "POST", "/api/verify",
       R"({"since":3,"calls":[{"method":"light","message":"lamp gone"}],)"
       R"("exact":true})",
       409, R"("why":"message \"lamp offline\", expected \"lamp gone\"")"},
      {"every mismatch, where all are asked for", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"},{"method":"light",)"
       R"("unit":{"light":false}},{"method":"reset"},{"method":"light",)"
       R"("code":14}],"report":"all"})",
       409,
       R"("why":"no such call; the first of its method: argument \"posi\", )"
       R"(expected \"nega\"","mismatches":[{"at":0,)"},
      {"every mismatch: the later ones too", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","argument":"nega"},{"method":"light",)"
       R"("unit":{"light":false}},{"method":"reset"},{"method":"light",)"
       R"("code":14}],"report":"all"})",
       409,
       R"(,"why":"unit.light true, expected false"},{"at":2,)"
       R"("expected":{"method":"reset"},"got":null,"why":"no such call after )"
       R"(the previous expected one"}]})"},
      {"every mismatch, exactly: the one after the last too", "POST",
       "/api/verify",
       R"({"since":2,"calls":[{"method":"light"}],"exact":true,)"
       R"("report":"all"})",
       409, R"("why":"a call after the last expected one"}]})"},
  };
  // With "report":"all" the comparison goes on after a mismatch. The row with four expectations
  // fails at 0 on the argument, at 1 on the lamp and at 2 on a reset that did not come; the
  // fourth, code 14, is found as n 4, so the list ends with index 2. Verify leaves the history as
  // it is, so the rows do not depend on their order.
  for (const Row& row : rows) Check(control_, row);

  // 400 says that the request itself makes no sense, 409 that the calls differ from it. Errors
  // name an expectation by its index from 0, so calls[1] is the second. after_ms needs a previous
  // expectation and is refused on the first; a tolerance needs the value it belongs to,
  // tolerance_ms an after_ms or t, and tolerance a unit. A motion is -1, 0 or 1, so 2 is refused.
  const Row bad[] = {
      {"calls not a list", "POST", "/api/verify", R"({"calls":{}})", 400,
       "calls: an array"},
      {"no calls", "POST", "/api/verify", R"({"since":1})", 400,
       "calls: an array"},
      {"a method of no service", "POST", "/api/verify",
       R"({"calls":[{"method":"spin"}]})", 400, "calls[0]: method:"},
      {"no method", "POST", "/api/verify", R"({"calls":[{"argument":"on"}]})",
       400, "calls[0]: method:"},
      {"timing on the first", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","after_ms":5}]})", 400,
       "calls[0]: after_ms and tolerance_ms"},
      {"a tolerance alone", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","tolerance_ms":5}]})", 400,
       "calls[1]: tolerance_ms goes with after_ms or t"},
      {"a position's tolerance without a unit", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","tolerance":1}]})", 400,
       "calls[0]: tolerance:"},
      {"a negative tolerance", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"pan":1},"tolerance":-1}]})", 400,
       "calls[0]: tolerance:"},
      {"a unit field of no unit", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"roll":1}}]})", 400,
       "calls[0]: unit: unknown field: roll"},
      {"a position as a word", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"pan":"90"}}]})", 400,
       "calls[0]: unit: pan, tilt"},
      {"a motion of two", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":{"motion":{"pan":2}}}]})", 400,
       "calls[0]: unit: pan, tilt"},
      {"a unit that is not an object", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","unit":[]}]})", 400,
       "calls[0]: unit: an object"},
      {"a negative t", "POST", "/api/verify",
       R"({"calls":[{"method":"pan","t":-1}]})", 400, "calls[0]: t:"},
      {"a message not a string", "POST", "/api/verify",
       R"({"calls":[{"method":"light","message":14}]})", 400,
       "calls[0]: argument a string"},
      {"a report of no kind", "POST", "/api/verify",
       R"({"calls":[],"report":"some"})", 400, "report:"},
      {"a negative time", "POST", "/api/verify",
       R"({"calls":[{"method":"pan"},{"method":"pan","after_ms":-5}]})", 400,
       "calls[1]: after_ms"},
      {"an argument not a string", "POST", "/api/verify",
       R"({"calls":[{"method":"light","argument":true}]})", 400,
       "calls[0]: argument a string"},
      {"a code past 16", "POST", "/api/verify",
       R"({"calls":[{"method":"light","code":17}]})", 400, "calls[0]:"},
      {"an unknown field", "POST", "/api/verify",
       R"({"calls":[{"method":"light","n":2}]})", 400,
       "calls[0]: unknown field: n"},
      {"a negative cursor", "POST", "/api/verify", R"({"since":-1,"calls":[]})",
       400, "since:"},
      {"exact as a word", "POST", "/api/verify",
       R"({"calls":[],"exact":"yes"})", 400, "exact: true or false"},
  };
  for (const Row& row : bad) Check(control_, row);
}

// Reset: faults and delays back to the command line's, the unit home, still
// and dark, the history empty.
TEST_F(ControlPlaneTest, ResetStartsATestCaseAfresh) {
  // Everything a reset has to undo is moved away from its start. Clearing kpdTilt matters here:
  // its return shows that the fault table goes back to the flags' plan and is not merely emptied
  // of what was added later.
  Call("kpdPan");
  Call("kpdLight");
  faults_.SetFailure("kpdLight", grpc::StatusCode::UNAVAILABLE, "x", 2);
  faults_.SetDelay("kpdPan", 200ms);
  faults_.ClearFailure("kpdTilt");
  unit_.Move(ptz_sim::Axis::kPan, 2);
  unit_.Light(true);
  now_ += 1s;

  Check(control_, {"reset", "POST", "/api/reset", "", 200, "\"ok\""});
  // Had the reset put pan at 0 without stopping it, this second would have taken it to 60.0.
  now_ += 1s;  // still: nothing moves on
  EXPECT_EQ(Get("/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  EXPECT_EQ(Get("/api/delays"), Json::object());
  // next stays at 2, the number of the last call before the reset, so a reader that keeps its
  // cursor over a reset neither misses a later call nor sees an old one again.
  EXPECT_EQ(Get("/api/calls"),
            Json::parse(R"({"calls":[],"dropped":0,"next":2})"));
  const Json unit = Get("/api/state").at("unit");
  EXPECT_EQ(unit.at("pan"), 0.0);
  EXPECT_EQ(unit.at("light"), false);
  EXPECT_EQ(unit.at("motion"), Json::parse(R"({"pan":0,"tilt":0,"zoom":0})"));
}

// The live view's stream, read as the server reads it: what a viewer is
// told on joining, each call after, and its end at the stop.
TEST_F(ControlPlaneTest, TheEventStreamTellsAViewerEachCall) {
  // This call is made before the viewer joins and must be sent as recent; the one made after it
  // has joined must come as call.
  Call("kpdPan");
  HttpResponse res = Send(Request("GET", "/api/events", "", {kJson[0]}));
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_TRUE(res.stream);
  EXPECT_EQ(res.content_type, "text/event-stream");
  std::string chunk;
  // With so little to tell, the whole greeting fits in the first piece. rfind with position 0 can
  // match nowhere but at the start, so it tests for a prefix.
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind("retry: 1000\n\nevent: hello\ndata: {\"axes\":", 0), 0u)
      << chunk;
  const std::size_t recent = chunk.find("event: recent\ndata: {\"n\":1,");
  const std::size_t state = chunk.find("event: state\ndata: {\"unit\":");
  EXPECT_NE(recent, std::string::npos) << chunk;
  EXPECT_NE(state, std::string::npos) << chunk;
  // The state follows the recent calls; the next test relies on this order when it takes the state
  // as the sign that all of them have been sent.
  EXPECT_LT(recent, state);

  // Call adds to the history, whose listener passes the JSON on to this viewer's stream. The event
  // has to end with a blank line, without which a browser would not deliver it to the page.
  Call("kpdLight");
  chunk.clear();
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind("event: call\ndata: {\"n\":2,\"method\":\"kpdLight\"}\n\n",
                        0),
            0u)
      << chunk;

  // From here on the stream returns false, which ends it. An open stream with nothing to say
  // returns true and leaves the chunk empty.
  control_.Stop();
  chunk.clear();
  EXPECT_FALSE(res.stream(&chunk)) << "the stream goes on after the stop";
}

// A viewer is sent the recent calls and each event a piece at a time, so
// that one that stops reading holds a piece, not the last calls (with long
// fault messages, megabytes); once dropped, it holds nothing of its queue.
TEST_F(ControlPlaneTest, AViewerHoldsAPieceAtATime) {
  const std::string message(300 * 1024, 'm');  // 64 KiB, as JSON may spell it
  // Adds a call with a long message to the history directly, as Call has no room for one; the
  // listener sends it to the viewers all the same. n comes from the same count, so the call after
  // the first fifty is 51.
  auto big_call = [this, &message] {
    history_.Add("kpdLight", nlohmann::ordered_json{{"n", ++received_},
                                                    {"message", message}}
                                 .dump());
  };
  for (int i = 0; i < 50; ++i) big_call();
  HttpResponse res = Send(Request("GET", "/api/events", "", {kJson[0]}));
  ASSERT_TRUE(res.stream);
  std::string chunk;
  std::size_t recent = 0;
  // Fifty calls of 300 KiB are about 15 MB to send on joining, and a piece is at most 66 KiB, so
  // this takes more than 200 pieces. The limit of 1000 ends the loop if the state, which comes
  // after the recent calls, is never sent.
  for (int piece = 0;
       piece < 1000 && chunk.find("event: state") == std::string::npos;
       ++piece) {
    chunk.clear();
    ASSERT_TRUE(res.stream(&chunk));
    EXPECT_LE(chunk.size(), 66u * 1024);
    // A piece may hold the end of one call and the start of the next, so all of it is searched. A
    // call is counted by its event line, which is sent once however many pieces its data takes.
    for (std::size_t at = chunk.find("event: recent"); at != std::string::npos;
         at = chunk.find("event: recent", at + 1)) {
      ++recent;
    }
  }
  EXPECT_EQ(recent, 50u);
  // One piece of this event is read and the rest left, which puts the viewer in the middle of an
  // event when it is dropped below.
  big_call();
  chunk.clear();
  ASSERT_TRUE(res.stream(&chunk));
  EXPECT_EQ(chunk.rfind("event: call\ndata: {\"n\":51,", 0), 0u);
  EXPECT_LE(chunk.size(), 66u * 1024);
  // Dropped (more than its queue's bytes behind) in the middle of an event:
  // the stream ends at once.
  for (int i = 0; i < 16; ++i) big_call();
  chunk.clear();
  // Sixteen calls of 300 KiB, 4800 KiB together, were added with nothing read in between, more
  // than a viewer's queue may hold. What is left of call 51 is given up with them: the very next
  // read returns false.
  EXPECT_FALSE(res.stream(&chunk)) << "a dropped viewer's stream goes on";
}

// Every change made without a call reaches the viewers as it is made, so
// that the page never shows a unit, a fault list or calls that are gone; a
// refused change sends nothing.
TEST_F(ControlPlaneTest, ChangesWithoutACallAreToldToTheViewers) {
  Call("kpdPan");
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  std::string chunk;
  // Takes the greeting off the stream, so that the pieces read below hold nothing but what the
  // changes send.
  ASSERT_TRUE(events.stream(&chunk));
  struct Case {
    const char* what;
    const char* method;
    const char* target;
    const char* body;
    std::vector<std::string> told;  // in this order; none: nothing
  };
  // The cases run in order on one control plane, each starting from what the one before left. The
  // faults event carries faults and delays together, so a changed delay is looked for at the end
  // of its data. Once light's failure is cleared, the flags' kpdTilt comes first in the list. A
  // reset is told as three events: state, faults and history.
  const Case cases[] = {
      {"a fault set",
       "PUT",
       "/api/faults/light",
       R"({"code":14})",
       {R"(event: faults
data: {"faults":{"kpdLight":{"code":14,)"}},
      {"a delay set",
       "PUT",
       "/api/delays/pan",
       R"({"ms":20})",
       {R"("delays":{"kpdPan":{"ms":20}}})"}},
      {"one delay cleared",
       "DELETE",
       "/api/delays/pan",
       "",
       {R"("delays":{}})"}},
      {"the delays put whole",
       "PUT",
       "/api/delays",
       R"({"tilt":{"ms":5}})",
       {R"("delays":{"kpdTilt":{"ms":5}}})"}},
      {"all delays cleared", "DELETE", "/api/delays", "", {R"("delays":{}})"}},
      {"one fault cleared",
       "DELETE",
       "/api/faults/light",
       "",
       {R"(data: {"faults":{"kpdTilt":)"}},
      {"the faults put whole",
       "PUT",
       "/api/faults",
       R"({"zoom":[{"code":9},{"state":false}]})",
       {R"(data: {"faults":{"kpdZoom":[{"code":9,)"}},
      {"all faults cleared",
       "DELETE",
       "/api/faults",
       "",
       {R"(data: {"faults":{},)"}},
      {"the history cleared",
       "DELETE",
       "/api/calls",
       "",
       {"event: history\ndata: {\"calls\":[]}\n\n"}},
      {"a refused change", "PUT", "/api/faults/light", R"({"code":0})", {}},
      {"a precondition",
       "PUT",
       "/api/state",
       R"({"pan":-45.5})",
       {"event: state\ndata: {\"unit\":{\"pan\":-45.5,"}},
      {"a reset",
       "POST",
       "/api/reset",
       "{}",
       {"event: state\ndata: {\"unit\":{\"pan\":0.0,", "event: faults\n",
        "event: history\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now_ += 1s;
    // The case with nothing to tell is the refused one, so its status is 400; the others must be
    // answered with 200.
    EXPECT_EQ(Send(Request(c.method, c.target, c.body)).status,
              c.told.empty() ? 400 : 200);
    chunk.clear();
    ASSERT_TRUE(events.stream(&chunk));
    // Each text is searched for from where the last one was found, so the events must come in the
    // order listed. Once one is missing, at is npos and the search for those after it fails too.
    std::size_t at = 0;
    for (const std::string& told : c.told) {
      at = chunk.find(told, at);
      EXPECT_NE(at, std::string::npos) << told << " not in:\n" << chunk;
    }
    if (c.told.empty()) {
      EXPECT_EQ(chunk, "");
    }
  }
}

// Sixteen viewers at most: the seventeenth is told why it is refused.
TEST_F(ControlPlaneTest, ASeventeenthViewerIsToldWhy) {
  // The responses are kept because a viewer's place goes with its response: it is taken when the
  // stream is opened and given back when the response is destroyed. Letting each go inside the
  // loop would leave the places free and the next viewer would not be refused.
  std::vector<HttpResponse> viewers;
  for (int i = 0; i < 16; ++i) {
    viewers.push_back(Send(Request("GET", "/api/events", "", {kJson[0]})));
    ASSERT_EQ(viewers.back().status, 200);
  }
  Check(control_, {"a 17th viewer", "GET", "/api/events", "", 503,
                   "16 viewers are watching already", {kJson[0]}});
  viewers.pop_back();  // one page closed
  EXPECT_EQ(Send(Request("GET", "/api/events", "", {kJson[0]})).status, 200);
}

// The page and its files, each with the headers that keep it to itself.
TEST_F(ControlPlaneTest, ThePageIsServedWithItsOwnPolicy) {
  // The policy has to begin with default-src 'self', which limits what the page may load to its
  // own origin unless a later directive says otherwise. nosniff keeps a browser from treating a
  // file as another type than the one sent with it.
  const char* const paths[] = {"/", "/live.js", "/live.css", "/favicon.svg"};
  for (const char* path : paths) {
    SCOPED_TRACE(path);
    const HttpResponse res = Send(Request("GET", path, "", {kJson[0]}));
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.body.empty());
    EXPECT_EQ(res.Header("Content-Security-Policy").rfind("default-src 'self'", 0),
              0u);
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  }
}

// A request that waits: its answer, once known, as the server would ask for
// it; nothing when it is not known yet.
bool AnswerOf(HttpResponse& waiting, HttpResponse* answer) {
  // An empty wait belongs to a response that was answered at once and gives false here, so the
  // tests check wait itself where the difference matters.
  return waiting.wait && waiting.wait(answer);
}

TEST_F(ControlPlaneTest, AWaitForCallsEndsWithTheNextCallOrItsTime) {
  Call("kpdPan");
  // A call past the cursor already: answered at once, no wait.
  HttpResponse res = Send(Request("GET", "/api/calls?since=0&wait_ms=5000"));
  EXPECT_FALSE(res.wait);
  EXPECT_NE(BodyOf(res).find(R"("n":1)"), std::string::npos);

  // Both wait from cursor 1, one for any call and one for the lamp's. No thread runs here: a wait
  // is a function that, when asked, either fills in the answer and returns true or returns false.
  // Each step below is therefore a change followed by a question.
  HttpResponse waiting =
      Send(Request("GET", "/api/calls?since=1&wait_ms=5000"));
  HttpResponse lamp =
      Send(Request("GET", "/api/calls?since=1&method=light&wait_ms=5000"));
  ASSERT_TRUE(waiting.wait);
  ASSERT_TRUE(lamp.wait);
  HttpResponse answer;
  EXPECT_FALSE(AnswerOf(waiting, &answer));
  // This call gets n 2. It ends the wait for any call, while the lamp's goes on until the lamp
  // call, n 3.
  Call("kpdPan");
  ASSERT_TRUE(AnswerOf(waiting, &answer));
  EXPECT_EQ(Json::parse(BodyOf(answer)),
            Json::parse(R"({"calls":[{"n":2,"method":"kpdPan"}],)"
                        R"("dropped":0,"next":2})"));
  // Only a call of its method ends a wait for one.
  EXPECT_FALSE(AnswerOf(lamp, &answer));
  Call("kpdLight");
  ASSERT_TRUE(AnswerOf(lamp, &answer));
  EXPECT_NE(BodyOf(answer).find(R"({"n":3,"method":"kpdLight"})"),
            std::string::npos);

  // No call in time: no calls, and the cursor where it was.
  HttpResponse late = Send(Request("GET", "/api/calls?since=3&wait_ms=5"));
  ASSERT_TRUE(late.wait);
  // The wait lasts 5 ms from when it was requested: after 4 ms it is not over, after exactly 5 it
  // is. next comes back as 3, the cursor that was sent, so the reader can ask again from there.
  now_ += 4ms;
  EXPECT_FALSE(AnswerOf(late, &answer));
  now_ += 1ms;
  ASSERT_TRUE(AnswerOf(late, &answer));
  EXPECT_EQ(Json::parse(BodyOf(answer)),
            Json::parse(R"({"calls":[],"dropped":0,"next":3})"));
}

TEST_F(ControlPlaneTest, AWaitForAStillUnitEndsWhenItStopsOrTimesOut) {
  // Nothing moves: at once.
  HttpResponse res = Send(Request("GET", "/api/state?until=still"));
  EXPECT_FALSE(res.wait);
  EXPECT_EQ(res.status, 200);

  // Pan turns for one second at 60 degrees a second and is then stopped, hence the 60.0 in the
  // answer: the state is read when the wait ends, not when it was asked for.
  unit_.Move(ptz_sim::Axis::kPan, 2);
  HttpResponse waiting =
      Send(Request("GET", "/api/state?until=still&timeout_ms=5000"));
  ASSERT_TRUE(waiting.wait);
  HttpResponse answer;
  now_ += 1s;
  EXPECT_FALSE(AnswerOf(waiting, &answer));
  unit_.Move(ptz_sim::Axis::kPan, 1);
  ASSERT_TRUE(AnswerOf(waiting, &answer));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(Json::parse(answer.body).at("unit").at("pan"), 60.0);

  // Still moving when the time is up: 408, with the state then.
  unit_.Move(ptz_sim::Axis::kTilt, 0);
  // A timeout of 0 is a question without a wait: the response itself holds the answer, 408 because
  // tilt is moving.
  Check(control_, {"no time to wait", "GET",
                   "/api/state?until=still&timeout_ms=0", "", 408,
                   "still moving after 0 ms", {kJson[0]}});
  HttpResponse late =
      Send(Request("GET", "/api/state?until=still&timeout_ms=5"));
  ASSERT_TRUE(late.wait);
  // The time is up at exactly 5 ms, not at 4. Tilt is then far from its limit of -30.0 and still
  // in motion, so the state sent with the 408 gives -1 for it, the negative direction.
  now_ += 4ms;
  EXPECT_FALSE(AnswerOf(late, &answer));
  now_ += 1ms;
  ASSERT_TRUE(AnswerOf(late, &answer));
  EXPECT_EQ(answer.status, 408);
  EXPECT_EQ(Json::parse(answer.body).at("unit").at("motion").at("tilt"), -1);
}

// Waits hold places of their own: a seventeenth is refused, and nobody
// else is held up by sixteen.
TEST_F(ControlPlaneTest, ASeventeenthWaitIsRefusedAndOthersAreServed) {
  // With all axes at rest, a request until still would be answered at once and not wait. No call
  // has been made either, so the waits for calls have nothing to return.
  unit_.Move(ptz_sim::Axis::kPan, 2);
  std::vector<HttpResponse> waits;
  // Even rounds wait for a call and odd ones for the unit, eight of each. Since a 17th of either
  // kind is then refused, both kinds share one limit of sixteen. The vector keeps the responses
  // alive, and with them their places.
  for (int i = 0; i < 16; ++i) {
    waits.push_back(Send(Request(
        "GET", i % 2 == 0 ? "/api/calls?since=0&wait_ms=60000"
                          : "/api/state?until=still&timeout_ms=60000")));
    ASSERT_TRUE(waits.back().wait) << i;
  }
  Check(control_, {"a 17th wait for a call", "GET",
                   "/api/calls?since=0&wait_ms=100", "", 503,
                   "16 requests are waiting already", {kJson[0]}});
  Check(control_, {"a 17th wait for the unit", "GET",
                   "/api/state?until=still", "", 503,
                   "16 requests are waiting already", {kJson[0]}});
  // Requests that do not wait are served although all sixteen places are taken. The reset stills
  // the unit, but a place goes with its response, which is why one is dropped next.
  Check(control_, {"the state, not waiting", "GET", "/api/state", "", 200,
                   R"("unit")", {kJson[0]}});
  Check(control_, {"a reset", "POST", "/api/reset", "{}", 200, "\"ok\""});
  // One answered and let go: its place is free again.
  waits.pop_back();
  // The response dropped, index 15, waited for the unit, and a wait for a call gets its place. The
  // history is still empty, so this one does have to wait.
  EXPECT_TRUE(Send(Request("GET", "/api/calls?since=0&wait_ms=100")).wait);
}

// The same parts with the clock in manual mode. Adding to now_ still moves the real time that the
// viewers' streams are timed by, but the unit and t stand still until POST /api/clock/advance.
class ManualClockControlTest : public ControlPlaneTest {
 protected:
  ManualClockControlTest() : ControlPlaneTest(ptz_sim::ClockMode::kManual) {}
};

TEST_F(ManualClockControlTest, AnAdvanceMovesTheClockTheUnitAndTheViewersOn) {
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  std::string chunk;
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_NE(chunk.find(R"("clock":"manual")"), std::string::npos) << chunk;

  unit_.Move(ptz_sim::Axis::kPan, 2);
  // An hour at 60 degrees a second would have run pan into its limit of 170.0, had the unit
  // followed real time.
  now_ += 1h;  // the wall clock is no part of it
  EXPECT_EQ(Get("/api/clock"), Json::parse(R"({"clock":"manual","t":0})"));
  EXPECT_EQ(Get("/api/state").at("unit").at("pan"), 0.0);
  // An hour without a word: the stream says it is still there.
  chunk.clear();
  // A line that starts with a colon is a comment in an event stream: a browser ignores it, yet
  // receiving it shows that the connection is alive.
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk, ": still here\n\n");
  // A frozen unit is not sent again and again while it "moves" (as a
  // moving one is, ten times a second).
  now_ += 150ms;
  // 150 ms is longer than the 100 ms between two states of a moving unit, so under a real clock
  // one would be due here.
  chunk.clear();
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk, "");

  Check(control_, {"two seconds on", "POST", "/api/clock/advance",
                   R"({"ms":2000})", 200, R"({"clock":"manual","t":2000})"});
  // Two seconds at 60 degrees a second make 120.0. The stop comes after the step, with no time
  // between, so pan stays exactly there.
  unit_.Move(ptz_sim::Axis::kPan, 1);
  const Json state = Get("/api/state");
  EXPECT_EQ(state.at("unit").at("pan"), 120.0);
  EXPECT_EQ(state.at("clock"), "manual");
  EXPECT_EQ(state.at("t"), 2000);
  // The viewers are told at once.
  chunk.clear();
  ASSERT_TRUE(events.stream(&chunk));
  EXPECT_EQ(chunk.rfind("event: state\ndata: {\"unit\":{\"pan\":120.0,", 0), 0u)
      << chunk;

  Check(control_, {"a step too far", "POST", "/api/clock/advance",
                   R"({"ms":86400001})", 400, "ms:"});
  EXPECT_EQ(Get("/api/clock").at("t"), 2000);
}

TEST_F(ManualClockControlTest, AWaitForAFrozenAxisIsRefusedAtOnce) {
  // Zoom is in motion but its clock stands, so no length of real time would bring the unit to
  // rest. The request is therefore refused with 409 and not held for its sixty seconds, and the
  // answer names the request that moves the clock on.
  unit_.Move(ptz_sim::Axis::kZoom, 2);
  Check(control_, {"a wait no step will end", "GET",
                   "/api/state?until=still&timeout_ms=60000", "", 409,
                   "POST /api/clock/advance", {kJson[0]}});
  // Zoom goes from 1.0 to its limit of 20.0 within these 4 seconds and stops there without a Move,
  // so the same question is then answered with 200.
  Check(control_, {"past the limit", "POST", "/api/clock/advance",
                   R"({"ms":4000})", 200, R"("t":4000)"});
  Check(control_, {"still now", "GET", "/api/state?until=still", "", 200,
                   R"("zoom":20.0)", {kJson[0]}});
}

}  // namespace

// The one reader of a body's JSON: nesting and an object's width bounded as
// it reads, whatever the size; up to the bounds, the value as sent.
TEST(JsonReader, KeepsItsBoundsAsItReads) {
  // Writes an object whose names are numbers: wide(2) is {"0":0,"1":1}. The names all differ, so
  // the count of members is exact.
  auto wide = [](int members) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) {
      text +=
          (i ? ",\"" : "\"") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
  };
  auto deep = [](int levels, char open, char close) {
    return std::string(levels, open) + std::string(levels, close);
  };
  // An object of 64 members made by wide is 493 characters, 494 with its comma, so 788 of them
  // bring the text to 389273, just past 380 * 1024 = 389120. The array then has far more than 64
  // elements and must still be read: the width limit is for objects, not arrays. The last comma is
  // turned into the closing bracket.
  std::string many_objects = "[";  // 64-member objects to the body bound
  while (many_objects.size() < 380 * 1024) many_objects += wide(64) + ",";
  many_objects.back() = ']';
  const struct {
    const char* what;
    std::string text;
    bool read;
    const char* why;
  } cases[] = {
      {"arrays 64 deep", deep(64, '[', ']'), true, ""},
      {"arrays 65 deep", deep(65, '[', ']'), false, "nested more than 64"},
      {"objects and arrays 65 deep",
       [] {
         // 32 arrays and 33 objects make 65 levels, counted together. The text is left unclosed,
         // yet the error has to be about nesting and not about broken JSON, so the limit must
         // strike before the end is reached.
         std::string text(32, '[');
         for (int i = 0; i < 33; ++i) text += "{\"a\":";
         return text;
       }(),
       false, "nested more than 64"},
      {"150 KB of nesting, cut short", deep(75000, '[', ']'), false,
       "nested more than 64"},
      {"an object of 64 members", wide(64), true, ""},
      {"an object of 65 members", wide(65), false, "more than 64 members"},
      {"34,000 members", wide(34000), false, "more than 64 members"},
      {"380 KB of objects within bounds", many_objects, true, ""},
      {"not JSON", "{\"a\":", false, "not JSON"},
      {"two values", "{} {}", false, "not JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ptz_sim::Json value;
    std::string why;
    EXPECT_EQ(ptz_sim::ReadJson(c.text, &value, &why), c.read);
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
    if (c.read) {
      // A value that was read must equal what the library's plain parse makes of the same text.
      // Refused rows are left out, since plain parse throws on text that is not JSON.
      EXPECT_EQ(value.dump(), ptz_sim::Json::parse(c.text).dump());
    }
  }
}

// What the calls share with the control plane, raced without gRPC: calls
// move the unit, take faults and are kept (telling the viewers and a
// waiting reader), while the clock is stepped, faults are set, and the
// calls, the state and the event stream are read. Under ThreadSanitizer
// every access shows; elsewhere it checks that no call is lost.
TEST_F(ManualClockControlTest, CallsRaceTheControlPlaneSafely) {
  // Two threads make 5000 calls each, and the history has to hold all 10000 with its default
  // limits for the count at the end to be right. now_ is a plain variable read by several threads,
  // so nothing may change it while they run; time moves through /api/clock/advance instead.
  constexpr int kCalls = 5000;
  HttpResponse events = Send(Request("GET", "/api/events", "", {kJson[0]}));
  ASSERT_TRUE(events.stream);
  std::atomic<bool> calls_done{false};
  std::vector<std::thread> threads;
  // One thread moves pan and the other tilt, with i % 3 giving 0, 1 and 2, so each axis goes back,
  // stops and goes forward in turn. Both take faults for kpdPan, the method the next thread keeps
  // setting a failure for, so all three meet over the same entry.
  for (int c = 0; c < 2; ++c) {
    threads.emplace_back([this, c] {
      for (int i = 0; i < kCalls; ++i) {
        unit_.Move(c ? ptz_sim::Axis::kTilt : ptz_sim::Axis::kPan, i % 3);
        ptz_sim::FaultHit hit;
        faults_.TakeFault("kpdPan", "posi", &hit);
        Call(c ? "kpdTilt" : "kpdPan");
      }
    });
  }
  threads.emplace_back([this, &calls_done] {
    while (!calls_done) {
      Send(Request("POST", "/api/clock/advance", R"({"ms":1})"));
      Send(Request("PUT", "/api/faults/pan", R"({"code":14,"times":1})"));
    }
  });
  // Follows the cursor as a reader would: each page asks for what came after the last. A failed
  // assertion in here returns from this thread's function alone; the other threads go on and are
  // joined as usual.
  threads.emplace_back([this, &calls_done, &events] {
    std::uint64_t since = 0;
    while (!calls_done) {
      const Json page = Json::parse(
          BodyOf(
              Send(Request("GET", "/api/calls?since=" + std::to_string(since),
                           "", {kJson[0]}))),
          nullptr, false);
      ASSERT_TRUE(page.is_object());
      since = page.at("next").get<std::uint64_t>();
      BodyOf(Send(Request("GET", "/api/state", "", {kJson[0]})));
      std::string chunk;
      // The result is not checked: a viewer that falls too far behind is dropped and its stream
      // ends, which is allowed here.
      events.stream(&chunk);
      // Opened, asked once and let go at the end of the round, which frees its place. A call may
      // come at any moment, so it makes no difference to the test whether the wait has an answer
      // yet.
      HttpResponse wait = Send(Request(
          "GET", "/api/calls?since=" + std::to_string(since) + "&wait_ms=1000",
          "", {kJson[0]}));
      HttpResponse answer;
      if (wait.wait) wait.wait(&answer);
    }
  });
  // The calling threads end by themselves and are joined first; the other two loop until
  // calls_done. Setting it before these joins would end the race early, and joining the other two
  // before it is set would wait forever.
  threads[0].join();
  threads[1].join();
  calls_done = true;
  for (std::size_t t = 2; t < threads.size(); ++t) threads[t].join();
  EXPECT_EQ(Get("/api/calls").at("calls").size(), 2u * kCalls);
  EXPECT_GT(Get("/api/clock").at("t").get<std::int64_t>(), 0);
}

// A call wakes the waits only when one of them may take it: a wait for the
// lamp's calls is not woken by pans; a wait for any call, or for a still
// unit, by every call; and none once their waits have ended.
TEST_F(ControlPlaneTest, ACallWakesOnlyTheWaitsThatMayTakeIt) {
  const struct {
    const char* what;
    const char* target;
    std::vector<const char*> woken_by;
  } cases[] = {
      {"the lamp's calls",
       "/api/calls?method=light&since=0&wait_ms=5000",
       {"kpdLight"}},
      {"any call",
       "/api/calls?since=0&wait_ms=5000",
       {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus", "kpdLight", "kpdReset"}},
      {"a still unit",
       "/api/state?until=still&timeout_ms=5000",
       {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus", "kpdLight", "kpdReset"}},
  };
  unit_.Move(ptz_sim::Axis::kPan, 2);  // so that the state waits
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The inner block is what ends the wait: res is destroyed at its end, and the check after it
      // must find nothing waiting.
      const HttpResponse res = Send(Request("GET", c.target, "", {kJson[0]}));
      ASSERT_TRUE(res.wait);
      for (const char* method : {"kpdPan", "kpdTilt", "kpdZoom", "kpdFocus",
                                 "kpdLight", "kpdReset"}) {
        // std::string makes this a comparison of text. Two const char* would be compared by
        // address, which need not be the same for equal names.
        const bool woken = std::find(c.woken_by.begin(), c.woken_by.end(),
                                     std::string(method)) != c.woken_by.end();
        // The question is asked without making a call, which could end the wait, so one wait can
        // be tried with all six methods.
        EXPECT_EQ(control_.WaitsFor(method), woken) << method;
      }
    }
    EXPECT_FALSE(control_.WaitsFor("kpdLight")) << "a wait ended still wakes";
  }
}
