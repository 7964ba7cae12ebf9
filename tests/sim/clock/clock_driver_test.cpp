// The discrete-event clock of a run: what counts as the run waiting, and
// the driver moving a published clock for processes forked here, which
// wait on it as a run's programs do.
#include "sim/clock/clock_driver.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/virtual_time/clock_wait.h"

namespace {

using namespace std::chrono_literals;
using ptz_sim::ThreadLook;

constexpr std::int64_t kMs = 1000 * 1000;

TEST(ClockDriver, TheRunWaitsWhenEveryThreadWaitsThroughout) {
  const std::vector<ThreadLook> asleep = {{10, 'S', 500, false},
                                          {11, 'S', 900, false}};
  struct Case {
    const char* name;
    std::vector<ThreadLook> second;
    bool waits;
  } cases[] = {
      {"the same threads asleep, none having run", asleep, true},
      {"one ran in between",
       {{10, 'S', 500, false}, {11, 'S', 901, false}},
       false},
      {"one runs", {{10, 'S', 500, false}, {11, 'R', 900, false}}, false},
      {"one in the disk's wait",
       {{10, 'D', 500, false}, {11, 'S', 900, false}},
       false},
      {"one asleep for real",
       {{10, 'S', 500, false}, {11, 'S', 900, true}},
       false},
      {"one dead, its process's end not yet told",
       {{10, 'S', 500, false}, {11, 'X', 900, false}},
       false},
      {"a thread came",
       {{10, 'S', 500, false}, {11, 'S', 900, false}, {12, 'S', 0, false}},
       false},
      {"a thread went", {{10, 'S', 500, false}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptz_sim::WaitsThroughout(asleep, c.second), c.waits);
  }
  EXPECT_TRUE(ptz_sim::AllWait({{10, 'Z', 0, false}, {11, 'T', 0, false}}))
      << "zombies and stopped threads wait for nothing of ours";
}

// A stall is said once it has lasted, once, and again only after the run
// has moved on from it; a change of stall starts the count afresh.
TEST(StallWatch, SaysAStallOnceItHasLasted) {
  using W = ptz_sim::StallWatch;
  struct Look {
    std::int64_t at_ms;
    int stall;
    bool says;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  } cases[] = {
      {"someone works past the bound: said once",
       {{0, W::kSomeoneWorks, false},
        {2999, W::kSomeoneWorks, false},
        {3000, W::kSomeoneWorks, true},
        {9000, W::kSomeoneWorks, false}}},
      {"the run moved on meanwhile: counted afresh",
       {{0, W::kSomeoneWorks, false},
        {2000, W::kNoStall, false},
        {2001, W::kSomeoneWorks, false},
        {4000, W::kSomeoneWorks, false},
        {5001, W::kSomeoneWorks, true}}},
      {"from working to waiting for nothing: a new stall",
       {{0, W::kSomeoneWorks, false},
        {2500, W::kEveryoneWaits, false},
        {5000, W::kEveryoneWaits, false},
        {5500, W::kEveryoneWaits, true}}},
      {"said again after it ended and came back",
       {{0, W::kEveryoneWaits, false},
        {3000, W::kEveryoneWaits, true},
        {3100, W::kNoStall, false},
        {3200, W::kEveryoneWaits, false},
        {6200, W::kEveryoneWaits, true}}},
      {"no stall is never said",
       {{0, W::kNoStall, false}, {9000, W::kNoStall, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    W watch(3000 * kMs);
    for (const Look& look : c.looks) {
      SCOPED_TRACE(look.at_ms);
      EXPECT_EQ(watch.Saw(look.at_ms * kMs, look.stall), look.says);
    }
  }
}

// A process just begun whose waits the clock does not know (ptzctl, as it
// starts) has the run looked at again later; one waiting in a slot, a
// zombie, or an older one does not.
TEST(ClockDriver, AYoungStrangerIsLookedAtAgain) {
  // ThreadLook{tid, state, ran_ns, sleeping_for_real, pid, young}, of this
  // test's own process, which is not ptz-sim.
  const int self = static_cast<int>(getpid());
  struct Case {
    const char* name;
    std::vector<ThreadLook> look;
    std::vector<int> in_slots;
    bool stranger;
  } cases[] = {
      {"young, no slot", {{100, 'S', 0, false, self, true}}, {}, true},
      {"young, a thread of it in a slot",
       {{100, 'S', 0, false, self, true}, {101, 'S', 0, false, self, true}},
       {101},
       false},
      {"young but a zombie", {{100, 'Z', 0, false, self, true}}, {}, false},
      {"older", {{100, 'S', 0, false, self, false}}, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ptz_sim::YoungStrangers(c.look, c.in_slots),
              c.stranger ? std::vector<int>{self} : std::vector<int>{});
  }
}

// A published clock in a folder of its own, with a driver for the run of
// a process forked here.
class DriverFixture : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // Its runtime's own thread makes a forked child's first lock a hang.
    GTEST_SKIP() << "forks, which ThreadSanitizer's runtime cannot follow";
#endif
    char folder[] = "/tmp/ptz-driver-test-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
    std::string error;
    published_ = ptz_sim::CreatePublishedClock(folder_ + "/clock", &error);
    ASSERT_NE(published_, nullptr) << error;
    ASSERT_TRUE(clock_.Publish(published_));
  }
  void TearDown() override {
    driver_.reset();
    if (folder_.empty()) return;
    unlink((folder_ + "/clock").c_str());
    rmdir(folder_.c_str());
  }

  // Forks the run: a process whose children each wait on the clock for
  // their deadline (after spinning for `spin` of real time, where given),
  // then say, on a pipe, the clock they woke to; it waits for them. The
  // driver is made for it, not yet started.
  struct Waiter {
    std::int64_t deadline_ns;
    std::chrono::milliseconds spin;
  };
  void StartRun(const std::vector<Waiter>& waiters) {
    ASSERT_EQ(pipe(said_), 0);
    run_ = fork();
    ASSERT_GE(run_, 0);
    if (run_ == 0) {
      close(said_[0]);
      for (const Waiter& w : waiters) {
        if (fork() != 0) continue;
        const auto until = std::chrono::steady_clock::now() + w.spin;
        while (std::chrono::steady_clock::now() < until) {
        }
        if (ptz_sim::WaitForClock(published_, w.deadline_ns) !=
            ptz_sim::WaitEnd::kReached) {
          _exit(2);
        }
        const std::int64_t woke[2] = {
            published_->now_ns.load(),
            std::chrono::steady_clock::now().time_since_epoch().count()};
        if (write(said_[1], woke, sizeof woke) != sizeof woke) _exit(3);
        _exit(0);
      }
      int status = 0;
      while (wait(&status) > 0) {
      }
      _exit(0);
    }
    close(said_[1]);
    driver_ = std::make_unique<ptz_sim::ClockDriver>(clock_, published_,
                                                     static_cast<int>(run_));
  }

  // The clocks the run's waiters woke to, in the order they said them,
  // and when each woke in real time.
  std::vector<std::int64_t> Woken(
      std::size_t count,
      std::vector<std::chrono::steady_clock::time_point>* when = nullptr) {
    std::vector<std::int64_t> woken;
    while (woken.size() < count) {
      std::int64_t t[2] = {0, 0};
      if (read(said_[0], t, sizeof t) != sizeof t) break;
      woken.push_back(t[0]);
      if (when != nullptr) {
        when->push_back(std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(t[1])));
      }
    }
    close(said_[0]);
    int status = 0;
    waitpid(run_, &status, 0);
    return woken;
  }

  std::string folder_;
  ptz_sim::SimClock clock_{ptz_sim::ClockMode::kManual};
  ptz_sim::PublishedClock* published_ = nullptr;
  std::unique_ptr<ptz_sim::ClockDriver> driver_;
  pid_t run_ = -1;
  int said_[2] = {-1, -1};
};

// Two processes waiting side by side share the time they wait: the clock
// moves to the earlier deadline, then to the later, and no further.
TEST_F(DriverFixture, WaitersSideBySideShareTheTime) {
  StartRun({{2000 * kMs, 0ms}, {1500 * kMs, 0ms}});
  driver_->Start();
  EXPECT_EQ(Woken(2), (std::vector<std::int64_t>{1500 * kMs, 2000 * kMs}));
  EXPECT_EQ(clock_.Nanos(), 2000 * kMs);
}

// While one process of the run works, the clock waits for it: the other's
// deadline, though it came first, is reached only once the worker waits.
TEST_F(DriverFixture, TheClockWaitsForAProcessThatWorks) {
  const auto started = std::chrono::steady_clock::now();
  StartRun({{500 * kMs, 0ms}, {1000 * kMs, 300ms}});
  driver_->Start();
  std::vector<std::chrono::steady_clock::time_point> when;
  const std::vector<std::int64_t> woken = Woken(2, &when);
  EXPECT_EQ(woken, (std::vector<std::int64_t>{500 * kMs, 1000 * kMs}));
  ASSERT_EQ(when.size(), 2u);
  EXPECT_GE(when[0] - started, 300ms)
      << "the first deadline was reached while the worker still worked";
}

// While the simulator's own work that a process waits for is under way
// (the clock being handed out), the clock waits, though every process of
// the run waits and a deadline is due.
TEST_F(DriverFixture, TheClockWaitsWhileTheSimulatorHandsSomethingOut) {
  std::atomic<bool> busy{true};
  StartRun({{500 * kMs, 0ms}});
  driver_->HoldWhile([&busy] { return busy.load(); });
  const auto started = std::chrono::steady_clock::now();
  driver_->Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(clock_.Nanos(), 0) << "the clock moved under the simulator's work";
  busy = false;
  std::vector<std::chrono::steady_clock::time_point> when;
  EXPECT_EQ(Woken(1, &when), (std::vector<std::int64_t>{500 * kMs}));
  ASSERT_EQ(when.size(), 1u);
  EXPECT_GE(when[0] - started, 300ms);
}

// The simulator's own deadlines (a held call's end) run on the driver's
// thread once the clock is there, in order; one cancelled never runs.
// Ours that the run must find done run before its processes see the time;
// an answer that reaches them runs after, so that they read its time.
TEST_F(DriverFixture, AnAnswerReachesTheRunOnceItSeesTheTime) {
  using Seen = ptz_sim::ClockDriver::Seen;
  std::vector<std::int64_t> seen_by_run;
  StartRun({{3000 * kMs, 0ms}});
  driver_->At(
      500 * kMs, [&] { seen_by_run.push_back(published_->now_ns.load()); },
      Seen::kAlready);
  driver_->At(
      500 * kMs, [&] { seen_by_run.push_back(published_->now_ns.load()); },
      Seen::kNotYet);
  driver_->Start();
  EXPECT_EQ(Woken(1), (std::vector<std::int64_t>{3000 * kMs}));
  driver_->Stop();
  EXPECT_EQ(seen_by_run, (std::vector<std::int64_t>{0, 500 * kMs}));
}

TEST_F(DriverFixture, OwnDeadlinesRunAtTheirTime) {
  std::vector<std::int64_t> ran;
  StartRun({{3000 * kMs, 0ms}});
  driver_->At(2000 * kMs, [&] { ran.push_back(clock_.Nanos()); });
  const std::uint64_t cancelled =
      driver_->At(1000 * kMs, [&] { ran.push_back(-1); });
  driver_->At(500 * kMs, [&] { ran.push_back(clock_.Nanos()); });
  EXPECT_TRUE(driver_->Cancel(cancelled));
  EXPECT_FALSE(driver_->Cancel(cancelled)) << "cancelled once";
  driver_->Start();
  EXPECT_EQ(Woken(1), (std::vector<std::int64_t>{3000 * kMs}));
  driver_->Stop();
  EXPECT_EQ(ran, (std::vector<std::int64_t>{500 * kMs, 2000 * kMs}));
}

}  // namespace
