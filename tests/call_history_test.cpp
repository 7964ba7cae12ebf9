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
    history.Add(n, methods[n - 1], "#" + std::to_string(n));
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
  history.Add(1, "kpdPan", "#1");
  history.Add(2, "kpdPan", "#2");
  const CallHistory::Listing before = history.List("", 0);
  history.Add(3, "kpdPan", "#3");
  history.Add(4, "kpdPan", "#4");
  EXPECT_EQ(Texts(before), (std::vector<std::string>{"#1", "#2"}));

  history.Clear();
  const CallHistory::Listing cleared = history.List("", 0);
  EXPECT_TRUE(cleared.calls.empty());
  EXPECT_EQ(cleared.dropped, 0u);
  history.Add(5, "kpdPan", "#5");
  EXPECT_EQ(Texts(history.List("", 0)), std::vector<std::string>{"#5"});
}

}  // namespace
