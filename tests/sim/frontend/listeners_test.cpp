// How ptz-sim's listeners bind (both loopback addresses, one port) and
// start, in-process: the policy with binds the test scripts, and the front
// door with no descriptor left to start with.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "sim/base/loopback.h"
#include "sim/frontend/frontend.h"

namespace {

// What a scripted bind saw and answered.
struct Bind {
  std::string address;
  int port;
};

TEST(BindLoopbackPair, BothAddressesOnOnePortOrAClearReason) {
  struct Case {
    const char* what;
    int port;
    // The answers, in turn: a port, or -errno.
    std::vector<int> answers;
    bool ok;
    int bound;
    std::vector<std::string> binds;  // "address:port" tried, in order
    int releases;
    const char* error;
  };
  const Case cases[] = {
      {"both bound",
       48058,
       {48058, 48058},
       true,
       48058,
       {"127.0.0.1:48058", "::1:48058"},
       0,
       ""},
      {"IPv4 picks, IPv6 follows",
       0,
       {40001, 40001},
       true,
       40001,
       {"127.0.0.1:0", "::1:40001"},
       0,
       ""},
      {"no IPv6 on this host: IPv4 alone",
       0,
       {40001, -EADDRNOTAVAIL},
       true,
       40001,
       {"127.0.0.1:0", "::1:40001"},
       0,
       ""},
      {"IPv6 has the picked port: pick again",
       0,
       {40001, -EADDRINUSE, 40002, 40002},
       true,
       40002,
       {"127.0.0.1:0", "::1:40001", "127.0.0.1:0", "::1:40002"},
       1,
       ""},
      {"IPv4 taken",
       48058,
       {-EADDRINUSE},
       false,
       0,
       {"127.0.0.1:48058"},
       1,
       "cannot listen on 127.0.0.1:48058: Address already in use"},
      {"IPv6 taken",
       48058,
       {48058, -EADDRINUSE},
       false,
       0,
       {"127.0.0.1:48058", "::1:48058"},
       1,
       "cannot listen on [::1]:48058: Address already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> binds;
    std::size_t next = 0;
    int releases = 0;
    const auto bind = [&](const char* address, int port) {
      binds.push_back(std::string(address) + ":" + std::to_string(port));
      const int answer = next < c.answers.size() ? c.answers[next++] : -EIO;
      if (answer >= 0) return answer;
      errno = -answer;
      return -1;
    };
    int bound = 0;
    std::string error;
    EXPECT_EQ(ptz_sim::BindLoopbackPair(
                  c.port, bind, [&] { ++releases; }, &bound, &error),
              c.ok);
    EXPECT_EQ(binds, c.binds);
    EXPECT_EQ(releases, c.releases);
    EXPECT_EQ(error, c.error);
    if (c.ok) {
      EXPECT_EQ(bound, c.bound);
    }
  }
}

// No descriptor left for the front door's wake-up pipe: Start() says so,
// where it once returned as if it were accepting.
TEST(Frontend, NoDescriptorToStartWithIsAnError) {
  ptz_sim::Frontend frontend;
  std::string error;
  ASSERT_TRUE(frontend.Bind(0, &error)) << error;

  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
    held.push_back(fd);
  }
  const bool started = frontend.Start(nullptr, &error);
  for (int fd : held) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_FALSE(started);
  EXPECT_EQ(error, "cannot start accepting connections: Too many open files");
}

}  // namespace
