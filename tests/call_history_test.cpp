// The call history the control plane shows: bounded, counting what it lets
// go, filtered by number and method.
#include "call_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ptz_sim::CallHistory;

std::vector<std::string> Texts(const CallHistory::Listing& listing) {
  std::vector<std::string> texts;
  for (const auto& call : listing.calls) texts.push_back(*call);
  return texts;
}

TEST(CallHistory, KeepsTheNewestAndCountsWhatItLetGo) {
  CallHistory history(3);
  std::vector<std::string> told;
  history.SetListener(
      [&told](const std::string& json) { told.push_back(json); });
  const char* const methods[] = {"kpdPan", "kpdTilt", "kpdPan", "kpdLight",
                                 "kpdPan"};
  for (std::uint64_t n = 1; n <= 5; ++n) {
    history.Add(methods[n - 1], "#" + std::to_string(n));
  }
  EXPECT_EQ(told, (std::vector<std::string>{"#1", "#2", "#3", "#4", "#5"}));

  struct Case {
    const char* method;
    std::uint64_t since;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"", 0, {"#3", "#4", "#5"}},
      {"", 3, {"#4", "#5"}},
      {"", 5, {}},
      {"", 99, {}},
      {"kpdPan", 0, {"#3", "#5"}},
      {"kpdPan", 3, {"#5"}},
      {"kpdTilt", 0, {}},
      {"kpdLight", 0, {"#4"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " since " + std::to_string(c.since));
    const CallHistory::Listing listing = history.List(c.method, c.since);
    EXPECT_EQ(Texts(listing), c.calls);
    EXPECT_EQ(listing.dropped, 2u);
  }
}

// A listing stays whole while calls go on; clearing forgets the calls and
// the count of those let go.
TEST(CallHistory, AListingOutlivesWhatComesAfterAndClearForgets) {
  CallHistory history(2);
  history.Add("kpdPan", "#1");
  history.Add("kpdPan", "#2");
  const CallHistory::Listing before = history.List("", 0);
  history.Add("kpdPan", "#3");
  history.Add("kpdPan", "#4");
  EXPECT_EQ(Texts(before), (std::vector<std::string>{"#1", "#2"}));

  history.Clear();
  const CallHistory::Listing cleared = history.List("", 0);
  EXPECT_TRUE(cleared.calls.empty());
  EXPECT_EQ(cleared.dropped, 0u);
  history.Add("kpdPan", "#5");
  EXPECT_EQ(Texts(history.List("", 0)), std::vector<std::string>{"#5"});
}

// A reader that passes each listing's "next" as its next `since` sees every
// call once, however they interleave with its reads.
TEST(CallHistory, FollowingTheCursorSeesEveryCallOnce) {
  CallHistory history(10000);
  std::vector<std::string> seen;
  std::uint64_t cursor = 0;
  int added = 0;
  for (int round = 0; round < 50; ++round) {
    for (int i = 0; i < round % 7; ++i) {
      history.Add("kpdPan", std::to_string(++added));
    }
    const CallHistory::Listing listing = history.List("", cursor);
    for (const std::string& call : Texts(listing)) seen.push_back(call);
    EXPECT_GE(listing.next, cursor);
    cursor = listing.next;
  }
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(added));
  for (int i = 0; i < added; ++i) EXPECT_EQ(seen[i], std::to_string(i + 1));
  // Clearing keeps the cursor where it was: nothing is seen twice.
  history.Clear();
  EXPECT_EQ(history.List("", 0).next, cursor);
  history.Add("kpdPan", "after");
  EXPECT_EQ(Texts(history.List("", cursor)), std::vector<std::string>{"after"});
}

// Within its bytes as well as its count: large calls push the oldest out,
// and are counted as dropped.
TEST(CallHistory, KeepsWithinItsBytes) {
  // 100 bytes of JSON and 96 of cost each: two fit in 500 bytes.
  CallHistory history(1000, 500);
  for (int i = 1; i <= 5; ++i) {
    history.Add("kpdPan", std::to_string(i) + std::string(99, ' '));
  }
  const CallHistory::Listing listing = history.List("", 0);
  ASSERT_EQ(listing.calls.size(), 2u);
  EXPECT_EQ(listing.calls[0]->front(), '4');
  EXPECT_EQ(listing.calls[1]->front(), '5');
  EXPECT_EQ(listing.dropped, 3u);
  // A call larger than the whole budget is still kept, alone.
  history.Add("kpdPan", std::string(600, 'x'));
  EXPECT_EQ(history.List("", 0).calls.size(), 1u);
}

}  // namespace
