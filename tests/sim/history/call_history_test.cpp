// The call history the control plane shows: bounded, counting what it lets
// go, filtered by number and method.
#include "sim/history/call_history.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/control/call_pieces.h"
#include "sim/history/kept_calls.h"

namespace {

using ptz_sim::CallHistory;
using ptz_test::Kept;

std::vector<std::string> Texts(const CallHistory::Listing& listing) {
  std::vector<std::string> texts;
  for (const auto& call : listing.calls) texts.push_back(call->json);
  return texts;
}

TEST(CallHistory, KeepsTheNewestAndCountsWhatItLetGo) {
  CallHistory history(3);
  std::vector<std::string> told;
  history.SetListener(
      [&told](const std::string& method, const std::string& json) {
        told.push_back(method + " " + json);
      });
  const char* const methods[] = {"kpdPan", "kpdTilt", "kpdPan", "kpdLight",
                                 "kpdPan"};
  for (std::uint64_t n = 1; n <= 5; ++n) {
    history.Add(Kept(methods[n - 1], "#" + std::to_string(n)));
  }
  EXPECT_EQ(told,
            (std::vector<std::string>{"kpdPan #1", "kpdTilt #2", "kpdPan #3",
                                      "kpdLight #4", "kpdPan #5"}));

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

// Whoever the listener wakes finds the call there already: a wait woken by
// a call must not look before it is kept.
TEST(CallHistory, ACallIsKeptBeforeTheListenerIsTold) {
  CallHistory history(10);
  std::vector<std::string> seen;
  history.SetListener(
      [&history, &seen](const std::string&, const std::string&) {
        std::uint64_t looked = 0;
        EXPECT_TRUE(history.HasAfter("kpdTilt", 0, &looked));
        EXPECT_EQ(looked, history.last_position());
        seen = Texts(history.List("", looked - 1));
      });
  history.Add(Kept("kpdTilt", "#1"));
  EXPECT_EQ(seen, std::vector<std::string>{"#1"});
}

// A listing stays whole while calls go on; clearing forgets the calls and
// the count of those let go.
TEST(CallHistory, AListingOutlivesWhatComesAfterAndClearForgets) {
  CallHistory history(2);
  history.Add(Kept("kpdPan", "#1"));
  history.Add(Kept("kpdPan", "#2"));
  const CallHistory::Listing before = history.List("", 0);
  history.Add(Kept("kpdPan", "#3"));
  history.Add(Kept("kpdPan", "#4"));
  EXPECT_EQ(Texts(before), (std::vector<std::string>{"#1", "#2"}));

  history.Clear();
  const CallHistory::Listing cleared = history.List("", 0);
  EXPECT_TRUE(cleared.calls.empty());
  EXPECT_EQ(cleared.dropped, 0u);
  history.Add(Kept("kpdPan", "#5"));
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
      history.Add(Kept("kpdPan", std::to_string(++added)));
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
  history.Add(Kept("kpdPan", "after"));
  EXPECT_EQ(Texts(history.List("", cursor)), std::vector<std::string>{"after"});
}

// Within its bytes as well as its count: large calls push the oldest out,
// and are counted as dropped.
TEST(CallHistory, KeepsWithinItsBytes) {
  // 100 bytes of JSON and the cost of each: two fit, three do not.
  CallHistory history(1000, 2 * (100 + CallHistory::kEntryCost) + 50);
  for (int i = 1; i <= 5; ++i) {
    history.Add(Kept("kpdPan", std::to_string(i) + std::string(99, ' ')));
  }
  const CallHistory::Listing listing = history.List("", 0);
  ASSERT_EQ(listing.calls.size(), 2u);
  EXPECT_EQ(listing.calls[0]->json.front(), '4');
  EXPECT_EQ(listing.calls[1]->json.front(), '5');
  EXPECT_EQ(listing.dropped, 3u);
  // A call larger than the whole budget is still kept, alone.
  history.Add(Kept("kpdPan", std::string(600, 'x')));
  EXPECT_EQ(history.List("", 0).calls.size(), 1u);
}

// A listing written a piece at a time: framed and whole as the history held
// it, every piece within its bound, and a slow reader holds no more than
// the piece and call it is on while the history turns over: never the
// calls it started from.
TEST(CallPieces, AReaderHoldsAPieceNotTheHistoryItStartedFrom) {
  using ptz_sim::CallPieces;
  constexpr std::size_t kCallBytes = 100 * 1024;  // a long fault message
  CallHistory history(1000);
  for (int i = 1; i <= 40; ++i) {
    history.Add(
        Kept(i % 2 ? "kpdPan" : "kpdLight",
             "\"" + std::to_string(i) + std::string(kCallBytes, 'm') + "\""));
  }
  std::vector<std::weak_ptr<const ptz_sim::KeptCall>> kept;
  for (const auto& call : history.List("", 0).calls) kept.push_back(call);
  auto held = [&kept] {
    std::size_t bytes = 0;
    for (const auto& weak : kept) {
      if (const auto call = weak.lock()) bytes += call->json.size();
    }
    return bytes;
  };

  struct Case {
    const char* what;
    const char* method;
    std::uint64_t since;
    std::size_t calls;
  };
  const Case cases[] = {
      {"all of them", "", 0, 40},
      {"after a cursor", "", 30, 10},
      {"of one method", "kpdLight", 0, 20},
      {"none", "", 40, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallPieces pieces(&history, c.method, c.since, history.last_position(),
                      {"<", ">", ","});
    std::string text;
    std::string piece;
    while (pieces.Next(&piece)) {
      EXPECT_LE(piece.size(), CallPieces::kPiece + 2);
      text += piece;
      piece.clear();
    }
    std::string expected;
    for (const std::string& call : Texts(history.List(c.method, c.since))) {
      expected += (expected.empty() ? "<" : ",<") + call + ">";
    }
    EXPECT_EQ(Texts(history.List(c.method, c.since)).size(), c.calls);
    EXPECT_EQ(text, expected);
  }

  // A reader that stops after its first piece while every call it would
  // list is let go.
  auto reader = std::make_unique<CallPieces>(
      &history, "", 0, history.last_position(), CallPieces::Framing{});
  std::string first;
  ASSERT_TRUE(reader->Next(&first));
  for (int i = 0; i < 1000; ++i) history.Add(Kept("kpdPan", "{}"));
  EXPECT_LE(held(), CallPieces::kPiece + kCallBytes + 8);
  std::string rest;
  while (reader->Next(&rest)) {
  }
  EXPECT_EQ(held(), 0u) << "a reader holds what it has written";
  EXPECT_LT(first.size() + rest.size(), 2 * (kCallBytes + 8))
      << "what the history let go meanwhile is not listed";
}

}  // namespace
