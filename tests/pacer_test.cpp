// The HTTP side's pace: a token bucket under a clock the test moves.
#include "pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using ptz_sim::Pacer;

TEST(Pacer, ABurstGoesAtOnceAndDebtWaitsAtTheRate) {
  std::chrono::steady_clock::time_point now{};
  // 1,000 bytes a second; a burst of 2,000.
  Pacer pacer(1000, 2000, [&now] { return now; });
  struct Step {
    const char* what;
    std::chrono::milliseconds pass;  // before taking
    double bytes;
    std::chrono::milliseconds wait;
  };
  const Step steps[] = {
      {"within the burst", 0ms, 1500, 0ms},
      {"the rest of the burst", 0ms, 500, 0ms},
      {"in debt by 250 bytes", 0ms, 250, 250ms},
      {"the debt paid off, and 100 bytes more", 350ms, 100, 0ms},
      {"refilled, never past the burst", 100s, 2000, 0ms},
      {"past it by 2,000 bytes", 0ms, 2000, 2000ms},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    now += step.pass;
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(
                  pacer.Take(step.bytes)),
              step.wait);
  }
}

// Paces `bytes` on a thread of its own, detached: should the wait never
// end, the test fails and still ends.
std::future<void> PaceAside(std::shared_ptr<Pacer> pacer, double bytes) {
  std::promise<void> paced;
  std::future<void> done = paced.get_future();
  std::thread([pacer, bytes, paced = std::move(paced)]() mutable {
    pacer->Pace(bytes);
    paced.set_value();
  }).detach();
  return done;
}

// A stop ends an answer's wait, and every later one, at once.
TEST(Pacer, AStopEndsTheWaits) {
  auto pacer = std::make_shared<Pacer>(1, 1);  // a byte a second
  std::future<void> paced = PaceAside(pacer, 3600);
  ASSERT_EQ(paced.wait_for(100ms), std::future_status::timeout);
  pacer->Stop();
  EXPECT_EQ(paced.wait_for(3s), std::future_status::ready)
      << "a paced answer still waits after the stop";
  EXPECT_EQ(PaceAside(pacer, 3600).wait_for(3s), std::future_status::ready)
      << "an answer paced after the stop waits";
}

}  // namespace
