// ptz-sim's control plane over loopback HTTP, the real binary: every
// endpoint, every kind of bad input (answered with a clear error, changing
// nothing), and the requests a web page elsewhere could send (refused).
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// What came back from one request, copied out of the library's result so that checks can use it
// after the client is gone.
struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
};

// One request to 127.0.0.1:port; `headers` may name its own Host.
Answer Send(int port, const std::string& method, const std::string& path,
            const std::string& body = "", httplib::Headers headers = {}) {
  // A new client per request, so no connection or header carries over from one row to the next.
  // The read limit of 10 s keeps a server that accepts but does not answer from hanging the test.
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(10s);
  client.set_write_timeout(10s);
  httplib::Request request;
  request.method = method;
  request.path = path;
  request.headers = std::move(headers);
  request.body = body;
  const httplib::Result result = client.send(request);
  Answer answer;
  // The result converts to false when no HTTP answer came, on a refused connection or a timeout
  // for example; status then stays 0, which matches no status the rows expect.
  if (result) {
    answer.status = result->status;
    answer.body = result->body;
    answer.headers = result->headers;
  }
  return answer;
}

// Names no Host: the HTTP client then adds its own, made from the address and port it connects to.
const httplib::Headers kJson = {{"Content-Type", "application/json"}};

// Reads a path that must answer 200. Parsing runs without exceptions: a body that is not JSON
// gives a discarded value, so a comparison with it fails in the test rather than throwing here.
Json Get(int port, const std::string& path) {
  const Answer answer = Send(port, "GET", path);
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return Json::parse(answer.body, nullptr, false);
}

// Runs a fresh ptz-sim process for each test, so what one test sets cannot reach the next.
class ControlPlane : public testing::Test {
 protected:
  // Port 0 lets the system pick free ports, so test runs side by side do not collide; the ports
  // taken are read from the process's stderr. The failure set with --fail is the baseline that bad
  // requests must leave alone and a reset must bring back. A fatal failure here skips the test
  // body, though TearDown still runs.
  void SetUp() override {
    ASSERT_GT(ptz_test::StartSim(sim_, {"--port", "0", "--http-port", "0",
                                        "--fail", "tilt=13:from the flags"}),
              0)
        << sim_.err();
    port_ = ptz_test::ControlPort(sim_.err());
    ASSERT_GT(port_, 0) << sim_.err();
  }
  void TearDown() override { EXPECT_TRUE(ptz_test::StopSim(sim_)); }

  ptz_test::Subprocess sim_;
  int port_ = 0;
};

// One request and what its answer must be. Headers given in a row replace the default ones as a
// whole, so a row that tests a Host or an Origin on a change names the Content-Type again, or it
// could be refused for lacking that.
struct Row {
  const char* what;
  const char* method;
  std::string path;
  std::string body;
  int status;
  const char* says;  // in the answer's body
  httplib::Headers headers = kJson;
};

void Check(int port, const Row& row) {
  SCOPED_TRACE(row.what);
  const Answer answer = Send(port, row.method, row.path, row.body, row.headers);
  EXPECT_EQ(answer.status, row.status) << answer.body.substr(0, 300);
  // The text is looked for in the raw body, so quotes in a row are matched as the JSON spells
  // them. Failure messages show 300 bytes at most, since one answer may be very long.
  EXPECT_NE(answer.body.find(row.says), std::string::npos)
      << answer.body.substr(0, 300);
  // JSON always, and never a CORS header: no other site's page may read it.
  EXPECT_FALSE(Json::parse(answer.body, nullptr, false).is_discarded())
      << answer.body.substr(0, 300);
  for (const auto& header : answer.headers) {
    EXPECT_EQ(header.first.rfind("Access-Control-", 0), std::string::npos)
        << header.first;
  }
}

TEST_F(ControlPlane, BadRequestsGetAClearErrorAndChangeNothing) {
  const std::string port = std::to_string(port_);
  // One byte past the limit: 64 * 1024 + 1 = 65537, the number the error has to quote.
  const std::string big_message(64 * 1024 + 1, 'm');
  // The rows run in order against one process, and side effects are looked for once, after the
  // last. The body of 6 * 65536 + 4097 = 397313 spaces is not JSON either, so its 413 shows that
  // size is judged before content. The rows with a forged Host or a foreign Origin are otherwise
  // good requests, so their 403 can come from nothing but those headers.
  const Row rows[] = {
      {"malformed JSON", "PUT", "/api/faults/pan", "{\"code\": 14", 400,
       "JSON object"},
      {"not an object", "PUT", "/api/faults/pan", "[14]", 400, "JSON object"},
      {"no body", "PUT", "/api/faults/pan", "", 400, "JSON object"},
      {"unknown method", "PUT", "/api/faults/kpdSpin", R"({"code":14})", 400,
       "unknown method: kpdSpin"},
      {"unknown method, delay", "PUT", "/api/delays/spin", R"({"ms":5})", 400,
       "unknown method: spin"},
      {"no method", "DELETE", "/api/faults/", "", 400, "unknown method"},
      {"code 0", "PUT", "/api/faults/pan", R"({"code":0})", 400, "code:"},
      {"code 17", "PUT", "/api/faults/pan", R"({"code":17})", 400, "code:"},
      {"code not a name", "PUT", "/api/faults/pan", R"({"code":"OOPS"})", 400,
       "code:"},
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
      {"body too large", "PUT", "/api/faults/pan",
       std::string(6 * 64 * 1024 + 4097, ' '), 413, "error"},
      {"unknown path", "GET", "/api/nothing", "", 404, "no such path"},
      {"unknown path, change", "POST", "/api/state/x", "{}", 404,
       "no such path"},
      {"wrong verb", "POST", "/api/state", "{}", 405, "takes GET"},
      {"wrong verb on calls", "PUT", "/api/calls", "{}", 405,
       "takes GET, DELETE"},
      {"a form's text", "POST", "/api/reset", "reset=1", 415,
       "application/json",
       {{"Content-Type", "text/plain"}}},
      {"a form's fields", "PUT", "/api/faults/pan", "code=14", 415,
       "application/json",
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"no content type", "POST", "/api/reset", "{}", 415, "application/json",
       {}},
      {"DNS rebinding: a forged host", "POST", "/api/reset", "{}", 403,
       "Host",
       {{"Host", "attacker.example:" + port},
        {"Content-Type", "application/json"}}},
      {"a forged host reading", "GET", "/api/state", "", 403, "Host",
       {{"Host", "ptz.attacker.example"}}},
      {"a host that only starts like ours", "GET", "/api/state", "", 403,
       "Host", {{"Host", "localhost.attacker.example:" + port}}},
      {"a foreign origin", "PUT", "/api/faults/pan", R"({"code":14})", 403,
       "Origin",
       {{"Origin", "http://attacker.example"},
        {"Content-Type", "application/json"}}},
      {"our name on another port", "DELETE", "/api/calls", "", 403, "Origin",
       {{"Origin", "http://localhost:1"}}},
      {"an opaque origin", "POST", "/api/reset", "{}", 403, "Origin",
       {{"Origin", "null"}, {"Content-Type", "application/json"}}},
  };
  for (const Row& row : rows) Check(port_, row);

  // Nothing of it took: the faults are the command line's, no delays, the
  // unit at home, no call received.
  EXPECT_EQ(Get(port_, "/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  EXPECT_EQ(Get(port_, "/api/delays"), Json::object());
  // Requests to the control plane do not count as calls, so calls is still 0 after all these rows;
  // pan at 0.0 is where the unit starts.
  const Json state = Get(port_, "/api/state");
  EXPECT_EQ(state.at("calls"), 0);
  EXPECT_EQ(state.at("unit").at("pan"), 0.0);
}

TEST_F(ControlPlane, EachEndpointDoesWhatItSays) {
  const std::string port = std::to_string(port_);
  // Later rows build on earlier ones: zoom's failure and reset's delay are put first and cleared
  // further down. What is left is light, focus and the flags' tilt among the faults, and pan's 200
  // ms among the delays.
  const Row rows[] = {
      {"health", "GET", "/api/health", "", 200, "\"ok\":true", {}},
      {"health, by name", "GET", "/api/health", "", 200, "\"ok\":true",
       {{"Host", "localhost:" + port}}},
      {"health over IPv6's name", "GET", "/api/health", "", 200, "\"ok\":true",
       {{"Host", "[::1]:" + port}}},
      {"state", "GET", "/api/state", "", 200, "\"unit\":{", {}},
      {"calls", "GET", "/api/calls", "", 200, R"({"calls":[],"dropped":0})",
       {}},
      {"a failure, by name, for 2 calls", "PUT", "/api/faults/LIGHT",
       R"({"code":"unavailable","message":"lamp offline","times":2})", 200,
       R"("method":"kpdLight","code":14,"name":"UNAVAILABLE")"},
      {"a failure until cleared", "PUT", "/api/faults/kpdZoom",
       R"({"code":9})", 200, R"("method":"kpdZoom","code":9)"},
      {"a message of 64 KiB", "PUT", "/api/faults/focus",
       Json{{"code", 2}, {"message", std::string(64 * 1024, 'm')}}.dump(), 200,
       R"("method":"kpdFocus")"},
      {"from our own page", "PUT", "/api/delays/pan", R"({"ms":200})", 200,
       R"({"method":"kpdPan","ms":200})",
       {{"Origin", "http://localhost:" + port},
        {"Content-Type", "application/json; charset=utf-8"}}},
      {"a delay", "PUT", "/api/delays/kpdReset", R"({"ms":50})", 200,
       R"("ms":50)"},
      {"a fault cleared", "DELETE", "/api/faults/zoom", "", 200, "\"ok\"", {}},
      {"a delay cleared", "DELETE", "/api/delays/reset", "", 200, "\"ok\"",
       {}},
      {"a method without a fault cleared", "DELETE", "/api/faults/kpdPan", "",
       200, "\"ok\"", {}},
  };
  for (const Row& row : rows) Check(port_, row);

  const Json faults = Get(port_, "/api/faults");
  EXPECT_EQ(faults.at("kpdLight"),
            Json::parse(R"({"code":14,"name":"UNAVAILABLE",)"
                        R"("message":"lamp offline","times":2})"));
  EXPECT_EQ(faults.at("kpdFocus").at("message").get<std::string>().size(),
            64u * 1024);
  // Set as kpdZoom and cleared as zoom: the long and the short name stand for one entry.
  EXPECT_FALSE(faults.contains("kpdZoom"));
  EXPECT_TRUE(faults.contains("kpdTilt"));  // the command line's
  EXPECT_EQ(Get(port_, "/api/delays"), Json::parse(R"({"kpdPan":{"ms":200}})"));

  // Reset: faults and delays back to the command line's.
  Check(port_, {"reset", "POST", "/api/reset", "", 200, "\"ok\""});
  EXPECT_EQ(Get(port_, "/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  EXPECT_EQ(Get(port_, "/api/delays"), Json::object());
  const Json health = Get(port_, "/api/health");
  // The flags asked for port 0, so health must give the ports in use, the same ones the process
  // wrote to stderr.
  EXPECT_EQ(health.at("http_port"), port_);
  EXPECT_EQ(health.at("grpc_port"), ptz_test::ListeningPort(sim_.err()));
}

}  // namespace
