// The HTTP server's connection bounds, decided apart from the library:
// which connection makes room past the cap, and which has sent too slowly.
// Connections are socket pairs; a shut-down one reads its end at the peer.
#include "sim/http/connection_table.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ptz_sim::ConnectionTable;

struct Pair {
  Pair() { socketpair(AF_UNIX, SOCK_STREAM, 0, fds); }
  ~Pair() {
    close(fds[0]);
    close(fds[1]);
  }
  // Whether the table's end was shut down: the peer reads its end.
  bool ShutDown() const {
    char byte;
    return recv(fds[1], &byte, 1, MSG_DONTWAIT) == 0;
  }
  int fds[2] = {-1, -1};
};

class ConnectionTableTest : public testing::Test {
 protected:
  // Two connections a listener, 10 s for a request, on a clock moved here.
  ConnectionTable table_{2, 10s, [this] { return now_; }};
  std::chrono::steady_clock::time_point now_{};
};

TEST_F(ConnectionTableTest, PastTheCapTheLongestSendingMakesRoom) {
  struct Case {
    const char* name;
    bool first_sent;   // the older connection has sent its request whole
    bool second_sent;  // and the newer one
    bool admitted;
    bool first_closed;
    bool second_closed;
  } cases[] = {
      {"both sending: the older goes", false, false, true, true, false},
      {"the older has sent: the newer goes", true, false, true, false, true},
      {"both have sent: the newcomer is refused", true, true, false, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionTable table(2, 10s, [this] { return now_; });
    const std::size_t listener = table.AddListener();
    const std::size_t other = table.AddListener();
    Pair first, second, elsewhere;
    const auto first_place = table.Started(listener, first.fds[0]);
    now_ += 1ms;
    const auto second_place = table.Started(listener, second.fds[0]);
    table.Started(other, elsewhere.fds[0]);
    if (c.first_sent) table.Receiving(first_place, false);
    if (c.second_sent) table.Receiving(second_place, false);
    EXPECT_EQ(table.Admit(listener), c.admitted);
    EXPECT_EQ(first.ShutDown(), c.first_closed);
    EXPECT_EQ(second.ShutDown(), c.second_closed);
    EXPECT_FALSE(elsewhere.ShutDown());  // another listener's cap
    EXPECT_TRUE(table.Admit(other));
  }
}

TEST_F(ConnectionTableTest, OneShutDownIsNoLongerHeldAgainstTheCap) {
  const std::size_t listener = table_.AddListener();
  Pair first, second;
  table_.Started(listener, first.fds[0]);
  table_.Started(listener, second.fds[0]);
  ASSERT_TRUE(table_.Admit(listener));  // the first makes room
  ASSERT_TRUE(first.ShutDown());
  // Until the library has closed it, the first is not counted.
  Pair third;
  table_.Started(listener, third.fds[0]);
  EXPECT_TRUE(table_.Admit(listener));
  EXPECT_TRUE(second.ShutDown());
}

TEST_F(ConnectionTableTest, ARequestMustComeWholeInTime) {
  const std::size_t listener = table_.AddListener();
  Pair sending, sent, again, ended;
  const auto sending_place = table_.Started(listener, sending.fds[0]);
  const auto sent_place = table_.Started(listener, sent.fds[0]);
  table_.Receiving(sent_place, false);
  table_.Ended(listener, table_.Started(listener, ended.fds[0]));
  now_ += 5s;
  // Its next request's time starts when it begins.
  const auto again_place = table_.Started(listener, again.fds[0]);
  table_.Receiving(again_place, false);
  table_.Receiving(again_place, true);

  now_ += 5s - 1ms;
  table_.CloseLate();
  EXPECT_FALSE(sending.ShutDown());
  now_ += 1ms;
  table_.CloseLate();
  EXPECT_TRUE(sending.ShutDown());
  EXPECT_FALSE(sent.ShutDown());   // waiting for its answer is no fault
  EXPECT_FALSE(again.ShutDown());  // 5 s into its second request
  EXPECT_FALSE(ended.ShutDown());  // forgotten once it ended
  (void)sending_place;
}

}  // namespace
