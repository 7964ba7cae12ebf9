// ptz-sim's HTTP server in-process, over raw loopback sockets on a port of
// its own: what a client that keeps its places, trickles or waits meets.
// The handler is a lambda; the control plane's answers are tested apart.
#include "sim/http/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ptz_sim::HttpRequest;
using ptz_sim::HttpResponse;

constexpr char kRequest[] = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr char kWait[] = "GET /wait HTTP/1.1\r\nHost: localhost\r\n\r\n";

// One TCP connection to the server, read with a bound on every wait.
class Client {
 public:
  explicit Client(int port) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ =
        connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { close(fd_); }

  bool connected() const { return connected_; }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What arrives within `wait`, until the server closes or `wait` passes;
  // *closed says which.
  std::string Read(std::chrono::milliseconds wait, bool* closed) {
    std::string got;
    *closed = false;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (poll(&p, 1, static_cast<int>(left.count()) + 1) != 1) continue;
      char buffer[4096];
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buffer, static_cast<std::size_t>(n));
      if (got.find("\r\n\r\n") != std::string::npos &&
          got.find("\"}") != std::string::npos) {
        break;  // a whole answer of ours: the body ends the JSON
      }
    }
    return got;
  }

 private:
  int fd_;
  bool connected_ = false;
};

class HttpServerTest : public testing::Test {
 protected:
  // A server of `max_connections` per address whose requests must come
  // whole in `request_timeout`; "/wait" is answered only by the stop.
  void Start(std::size_t max_connections,
             std::chrono::milliseconds request_timeout = 10s) {
    ptz_sim::HttpLimits limits;
    limits.max_connections = max_connections;
    limits.request_timeout = request_timeout;
    server_ = std::make_unique<ptz_sim::HttpServer>(
        [this](const HttpRequest& req) {
          if (req.body.size() > largest_body_) largest_body_ = req.body.size();
          HttpResponse res;
          res.content_type = "application/json";
          res.body = "{\"path\":\"" + req.path + "\"}";
          if (req.path == "/wait") {
            res.wait = [](HttpResponse*) { return false; };
          }
          return res;
        },
        limits);
    std::string error;
    ASSERT_TRUE(server_->Bind(0, &error)) << error;
    ASSERT_TRUE(server_->Start(&error)) << error;
  }
  std::unique_ptr<Client> Connect() {
    auto client = std::make_unique<Client>(server_->port());
    EXPECT_TRUE(client->connected());
    return client;
  }

  std::unique_ptr<ptz_sim::HttpServer> server_;
  std::atomic<std::size_t> largest_body_{0};  // the handler was handed
};

// What the headers alone refuse, before a byte of the body is read; and
// the one JSON error every refusal is written as.
TEST(HttpTypes, RefusalsFromTheHeadersAlone) {
  struct Case {
    const char* what;
    ptz_sim::HttpFields headers;
    int status;  // 0: not refused
    const char* body;
  };
  const Case cases[] = {
      {"no body", {}, 0, ""},
      {"a body within the bound", {{"Content-Length", "100"}}, 0, ""},
      {"exactly the bound", {{"content-length", "100"}}, 0, ""},
      {"one byte over",
       {{"Content-Length", "101"}},
       413,
       R"({"error":"the body is over 100 bytes"})"},
      {"a length that is no number", {{"Content-Length", "1e2"}}, 413, ""},
      {"a length past 64 bits",
       {{"Content-Length", "99999999999999999999"}},
       413,
       ""},
      {"identity is no encoding", {{"Content-Encoding", "IDENTITY"}}, 0, ""},
      {"a compressed body",
       {{"Content-Encoding", "gzip"}},
       415,
       R"({"error":"bodies are taken as they are: no Content-Encoding"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest req;
    req.headers = c.headers;
    HttpResponse refusal;
    EXPECT_EQ(ptz_sim::RefusedFromHeaders(req, 100, &refusal), c.status != 0);
    if (c.status == 0) continue;
    EXPECT_EQ(refusal.status, c.status);
    EXPECT_EQ(refusal.content_type, "application/json");
    if (*c.body != '\0') {
      EXPECT_EQ(refusal.body, c.body);
    }
  }
  // A reason with what a client sent in it stays JSON.
  EXPECT_EQ(ptz_sim::ErrorAnswer(400, "no such path: /a\"b\xff").body,
            "{\"error\":\"no such path: /a\\\"b\xef\xbf\xbd\"}");
}

// A guarded listener's requests carry its token: in the cookie its page
// keeps, or, on a first visit through the URL given out, in the query,
// which sets the cookie. Nothing else passes, a guess of the right length
// neither.
TEST(HttpTypes, AGuardedListenerTakesItsTokenOnly) {
  const std::string token = "0123456789abcdef";
  struct Case {
    const char* what;
    ptz_sim::HttpFields headers;
    ptz_sim::HttpFields params;
    bool refused;
    bool sets_cookie;
  } cases[] = {
      {"nothing", {}, {}, true, false},
      {"the cookie",
       {{"Cookie", "ptz_watch=0123456789abcdef"}},
       {},
       false,
       false},
      {"the cookie among others",
       {{"cookie", "a=1; ptz_watch=0123456789abcdef; b=2"}},
       {},
       false,
       false},
      {"the URL's token", {}, {{"token", token}}, false, true},
      {"a wrong token of its length",
       {},
       {{"token", "0123456789abcdeF"}},
       true,
       false},
      {"a cookie of another name",
       {{"Cookie", "xptz_watch=0123456789abcdef"}},
       {},
       true,
       false},
      {"its start alone", {{"Cookie", "ptz_watch=0123"}}, {}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRequest req;
    req.headers = c.headers;
    req.params = c.params;
    HttpResponse refusal;
    std::string cookie;
    EXPECT_EQ(ptz_sim::RefusedWithoutToken(req, token, &refusal, &cookie),
              c.refused);
    if (c.refused) {
      EXPECT_EQ(refusal.status, 403);
    }
    EXPECT_EQ(cookie.empty(), !c.sets_cookie) << cookie;
    if (c.sets_cookie) {
      EXPECT_EQ(cookie,
                "ptz_watch=0123456789abcdef; Path=/; HttpOnly; "
                "SameSite=Strict");
    }
  }
  HttpRequest anything;
  HttpResponse refusal;
  std::string cookie;
  EXPECT_FALSE(ptz_sim::RefusedWithoutToken(anything, "", &refusal, &cookie))
      << "an unguarded listener takes every request";
}

// Past the cap, the connection that has been sending its request longest
// makes room for the newcomer; when every place holds a request already
// sent (waits, here), the newcomer is closed at once, never left waiting.
TEST_F(HttpServerTest, ConnectionsPastTheCapMakeRoomOrAreClosedAtOnce) {
  Start(4);
  std::vector<std::unique_ptr<Client>> trickling;
  for (int i = 0; i < 4; ++i) {
    trickling.push_back(Connect());
    ASSERT_TRUE(trickling.back()->Send("GET / HT"));
    std::this_thread::sleep_for(20ms);  // so that they have an order
  }
  auto newcomer = Connect();
  ASSERT_TRUE(newcomer->Send(kRequest));
  bool closed = false;
  EXPECT_EQ(newcomer->Read(2s, &closed).rfind("HTTP/1.1 200", 0), 0u);
  trickling[0]->Read(2s, &closed);
  EXPECT_TRUE(closed) << "the oldest request under way made no room";
  trickling[3]->Read(100ms, &closed);
  EXPECT_FALSE(closed) << "a newer one was closed instead";

  trickling.clear();
  newcomer.reset();
  std::this_thread::sleep_for(200ms);  // the server sees them go
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(Connect());
    ASSERT_TRUE(waiting.back()->Send(kWait));
  }
  std::this_thread::sleep_for(200ms);  // every wait set aside
  auto refused = Connect();
  refused->Send(kRequest);
  EXPECT_EQ(refused->Read(2s, &closed), "");
  EXPECT_TRUE(closed) << "a connection past the cap was left waiting";
}

// However slowly it trickles, a request must come whole in time; one that
// came whole is not held to it while its answer waits.
TEST_F(HttpServerTest, ARequestMustComeWholeInTime) {
  Start(16, 600ms);
  auto trickler = Connect();
  auto waiter = Connect();
  ASSERT_TRUE(waiter->Send(kWait));
  const std::string head = kRequest;
  bool closed = false;
  std::size_t sent = 0;
  const auto started = std::chrono::steady_clock::now();
  while (!closed && sent < head.size() - 1 &&
         std::chrono::steady_clock::now() - started < 5s) {
    trickler->Send(head.substr(sent++, 1));
    trickler->Read(100ms, &closed);
  }
  EXPECT_TRUE(closed) << "a trickled head was never cut off";
  EXPECT_GT(sent, 3u) << "cut off before its time";
  waiter->Read(100ms, &closed);
  EXPECT_FALSE(closed) << "a request sent whole was cut off as it waited";
}

// The time a request has to come whole is its own: a kept-alive
// connection whose requests, each sent whole, span many of it is answered
// every time and kept.
TEST_F(HttpServerTest, EachRequestOfAKeptConnectionHasItsOwnTime) {
  Start(16, 600ms);
  auto client = Connect();
  bool closed = false;
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(client->Send(kRequest));
    const std::string answer = client->Read(2s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
    ASSERT_FALSE(closed);
    std::this_thread::sleep_for(250ms);
  }
}

// A body is counted on the bytes as they arrive, however they are cut:
// 2 MiB in small chunks is refused without ever being held whole, and no
// handler sees it.
TEST_F(HttpServerTest, ABodyIsBoundedOnWhatHasArrived) {
  Start(16);
  auto client = Connect();
  ASSERT_TRUE(client->Send(
      "PUT /body HTTP/1.1\r\nHost: localhost\r\n"
      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "400\r\n" + std::string(1024, ' ') + "\r\n";
  std::string many;
  for (int i = 0; i < 64; ++i) many += chunk;
  for (int i = 0; i < 32 && client->Send(many); ++i) {
  }
  client->Send("0\r\n\r\n");
  bool closed = false;
  const std::string answer = client->Read(5s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(largest_body_, 0u) << "a handler was handed the body";
}

// The stop answers every wait with the reason, not an empty reply.
TEST_F(HttpServerTest, TheStopAnswersEveryWait) {
  Start(16);
  std::vector<std::unique_ptr<Client>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(Connect());
    ASSERT_TRUE(waiting.back()->Send(kWait));
  }
  std::this_thread::sleep_for(200ms);
  std::thread stop([this] { server_->Stop(); });
  for (auto& client : waiting) {
    bool closed = false;
    const std::string answer = client->Read(2s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
    EXPECT_NE(answer.find("{\"error\":\"ptz-sim is stopping\"}"),
              std::string::npos)
        << answer;
  }
  stop.join();
}

}  // namespace
