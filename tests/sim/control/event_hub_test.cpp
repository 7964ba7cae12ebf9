// The live view's event hub: a bounded queue per viewer that the callers
// (the gRPC threads) fill without ever waiting.
#include "sim/control/event_hub.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using ptz_sim::EventHub;
using std::chrono::hours;

EventHub::Event Made(const std::string& text) {
  return std::make_shared<const std::string>(text);
}

// Reads `viewer` until it is closed, or `count` events have come.
std::vector<int> ReadAll(EventHub::Viewer& viewer, int count,
                         std::chrono::milliseconds pause_every_100) {
  std::vector<int> seen;
  EventHub::Event event;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (static_cast<int>(seen.size()) < count &&
         std::chrono::steady_clock::now() < give_up) {
    if (viewer.Next(&event, 100ms)) {
      seen.push_back(std::stoi(*event));
      if (seen.size() % 100 == 0) std::this_thread::sleep_for(pause_every_100);
    } else if (!viewer.open()) {
      break;
    }
  }
  return seen;
}

// Each viewer sees the events in order without a gap, and either all of
// them or a prefix followed by its close: a viewer that fell too far
// behind is dropped (its page reconnects), never silently skipped ahead.
TEST(EventHub, EveryEventIsDeliveredInOrderOrTheViewerIsClosed) {
  constexpr int kEvents = 20000;
  struct Case {
    const char* what;
    std::chrono::milliseconds pause;  // per 100 events read
  };
  const Case cases[] = {{"a viewer that keeps up", 0ms},
                        {"a viewer that falls behind", 20ms}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventHub hub(16, 64, 1 << 20);
    std::shared_ptr<EventHub::Viewer> viewer = hub.Join();
    ASSERT_NE(viewer, nullptr);
    std::future<std::vector<int>> read = std::async(
        std::launch::async, [&] { return ReadAll(*viewer, kEvents, c.pause); });
    for (int i = 1; i <= kEvents; ++i) {
      hub.Publish(Made(std::to_string(i)));
      if (i % 64 == 0) std::this_thread::yield();
    }
    ASSERT_EQ(read.wait_for(30s), std::future_status::ready);
    const std::vector<int> seen = read.get();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], static_cast<int>(i) + 1) << "a gap after event " << i;
    }
    if (static_cast<int>(seen.size()) < kEvents) {
      EXPECT_FALSE(viewer->open()) << "saw " << seen.size() << " of " << kEvents
                                   << " events, and is still open";
    }
  }
}

// More than its queue holds, unread, in events or in bytes: the viewer is
// closed, and nothing published later reaches it. Every queue shares the one
// copy of an event.
TEST(EventHub, AFullQueueClosesItsViewerAndLeavesTheOthers) {
  struct Case {
    const char* what;
    std::size_t events;  // the queue's bounds
    std::size_t bytes;
    std::string event;
  };
  const Case cases[] = {{"more events than it holds", 4, 1 << 20, "e"},
                        {"more bytes than it holds", 1000, 100, "event 20 b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EventHub hub(16, c.events, c.bytes);
    std::shared_ptr<EventHub::Viewer> idle = hub.Join();
    std::shared_ptr<EventHub::Viewer> reading = hub.Join();
    EventHub::Event event;
    for (int i = 1; i <= 12; ++i) {
      const EventHub::Event published = Made(c.event);
      hub.Publish(published);
      ASSERT_TRUE(reading->Next(&event, 0ms));
      EXPECT_EQ(event, published) << "a copy, not the event itself";
    }
    EXPECT_FALSE(idle->open());
    EXPECT_FALSE(idle->Next(&event, 0ms)) << "got " << *event;
    EXPECT_TRUE(reading->open());
  }
}

// A viewer that never reads costs the publisher nothing: a call is never
// held up by a page, however many calls come.
TEST(EventHub, PublishNeverWaitsForAViewer) {
  auto hub = std::make_shared<EventHub>(16, 256, 1 << 20);
  std::shared_ptr<EventHub::Viewer> never_reads = hub->Join();
  std::promise<void> published;
  std::future<void> done = published.get_future();
  // Detached: should Publish() wait, the test fails and still ends.
  std::thread([hub, published = std::move(published)]() mutable {
    const EventHub::Event event = Made("event");
    for (int i = 0; i < 100000; ++i) hub->Publish(event);
    published.set_value();
  }).detach();
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready)
      << "Publish() waited for a viewer that never reads";
}

// At most `max_viewers` at once; one that leaves makes room.
TEST(EventHub, TheNumberOfViewersIsBounded) {
  EventHub hub(3, 8, 1 << 20);
  std::vector<std::shared_ptr<EventHub::Viewer>> viewers;
  for (int i = 0; i < 3; ++i) viewers.push_back(hub.Join());
  for (const auto& viewer : viewers) ASSERT_NE(viewer, nullptr);
  EXPECT_EQ(hub.Join(), nullptr);
  viewers.pop_back();
  EXPECT_NE(hub.Join(), nullptr);
}

// A viewer that leaves an event untaken past the lag is dropped: at the
// next event, or when another viewer wants its place.
TEST(EventHub, AViewerThatStopsTakingItsEventsIsDroppedAfterTheLag) {
  std::chrono::steady_clock::time_point now{};
  EventHub hub(2, 256, 1 << 20, 10s, [&now] { return now; });
  std::shared_ptr<EventHub::Viewer> stalled = hub.Join();
  std::shared_ptr<EventHub::Viewer> reading = hub.Join();
  EventHub::Event event;
  hub.Publish(Made("1"));
  ASSERT_TRUE(reading->Next(&event, 0ms));
  now += 10s;  // not past the lag yet
  hub.Publish(Made("2"));
  ASSERT_TRUE(reading->Next(&event, 0ms));
  EXPECT_TRUE(stalled->open());
  EXPECT_EQ(hub.Join(), nullptr);  // both places taken

  now += 1ms;  // event 1 is past the lag, untaken
  std::shared_ptr<EventHub::Viewer> newcomer = hub.Join();
  EXPECT_NE(newcomer, nullptr) << "the stalled viewer kept its place";
  EXPECT_FALSE(stalled->open());
  // The one that reads stays, however long ago its events came.
  now += hours(1);
  hub.Publish(Made("3"));
  EXPECT_TRUE(reading->open());
  EXPECT_TRUE(reading->Next(&event, 0ms));
  // A queue left untaken past the lag is dropped at the next event too.
  now += 11s;
  hub.Publish(Made("4"));
  EXPECT_FALSE(newcomer->open());
}

// A stop ends a viewer's wait at once, and no viewer joins afterwards.
TEST(EventHub, AStopEndsEveryWaitAtOnce) {
  EventHub hub(16, 8, 1 << 20);
  std::shared_ptr<EventHub::Viewer> viewer = hub.Join();
  std::future<bool> waiting = std::async(std::launch::async, [&] {
    EventHub::Event event;
    return viewer->Next(&event, 60s);
  });
  std::this_thread::sleep_for(50ms);
  hub.Stop();
  ASSERT_EQ(waiting.wait_for(3s), std::future_status::ready)
      << "a viewer still waits after the stop";
  EXPECT_FALSE(waiting.get());
  EXPECT_FALSE(viewer->open());
  EXPECT_EQ(hub.Join(), nullptr);
}

}  // namespace
