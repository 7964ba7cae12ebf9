// ptz-sim's control plane over loopback HTTP, the real binary: what only a
// socket shows. The handlers' tables of endpoints and bad input run
// in-process (control_plane_test.cpp); here, what the server itself refuses
// (a body over the bound), that forged headers sent over
// the wire are refused as in-process, the ports health reports, and that no
// answer on the wire carries a CORS header.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/json_checks.h"
#include "support/subprocess.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
};

// One request to 127.0.0.1:port; `headers` may name its own Host.
Answer Send(int port, const std::string& method, const std::string& path,
            const std::string& body = "", httplib::Headers headers = {}) {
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
  if (result) {
    answer.status = result->status;
    answer.body = result->body;
    answer.headers = result->headers;
  }
  return answer;
}

const httplib::Headers kJson = {{"Content-Type", "application/json"}};

Json Get(int port, const std::string& path) {
  const Answer answer = Send(port, "GET", path);
  EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
  return Json::parse(answer.body, nullptr, false);
}

class ControlPlane : public testing::Test {
 protected:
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
  ptz_test::ExpectJsonAnswer(answer.status, answer.body, answer.headers,
                             row.status, row.says);
}

TEST_F(ControlPlane, WhatOnlyASocketShows) {
  const std::string port = std::to_string(port_);
  const Row rows[] = {
      {"body over the bound, refused before it is read", "PUT",
       "/api/faults/pan", std::string(6 * 64 * 1024 + 4097, ' '), 413, "error"},
      {"a change as text",
       "POST",
       "/api/reset",
       "reset=1",
       415,
       "application/json",
       {{"Content-Type", "text/plain"}}},
      {"DNS rebinding: a forged host",
       "POST",
       "/api/reset",
       "{}",
       403,
       "Host",
       {{"Host", "evil-localhost:" + port},
        {"Content-Type", "application/json"}}},
      {"a foreign origin",
       "PUT",
       "/api/faults/pan",
       R"({"code":14})",
       403,
       "Origin",
       {{"Origin", "http://attacker.example"},
        {"Content-Type", "application/json"}}},
      {"health over IPv6's name",
       "GET",
       "/api/health",
       "",
       200,
       "\"ok\":true",
       {{"Host", "[::1]:" + port}}},
      {"a fault set", "PUT", "/api/faults/LIGHT",
       R"({"code":"unavailable","message":"lamp offline","times":2})", 200,
       R"("method":"kpdLight","code":14,"name":"UNAVAILABLE")"},
      {"reset", "POST", "/api/reset", "{}", 200, "\"ok\""},
  };
  for (const Row& row : rows) Check(port_, row);

  // Only the command line's fault is left, and health names both ports.
  EXPECT_EQ(Get(port_, "/api/faults"),
            Json::parse(R"({"kpdTilt":{"code":13,"name":"INTERNAL",)"
                        R"("message":"from the flags"}})"));
  const Json health = Get(port_, "/api/health");
  EXPECT_EQ(health.at("http_port"), port_);
  EXPECT_EQ(health.at("grpc_port"), ptz_test::ListeningPort(sim_.err()));
}

}  // namespace
