#include "sim/clock/clock_driver.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace ptz_sim {
namespace {

// A moment between the two looks, long enough for a thread woken by the
// first look's end (loopback data, a child's exit) to be seen running, or
// to have run, by the second; and what a look that found the run at work
// waits before the next.
constexpr std::int64_t kBetweenLooksNs = 100 * 1000;
// How long the driver rests when nothing is pending before it looks again
// for a waiter or a move of the clock by hand.
constexpr std::int64_t kIdleNs = 10 * 1000 * 1000;
// How long a run holding a young stranger must go on waiting before the
// clock moves: longer than the real waits such a program makes as it
// starts (gRPC's, a few milliseconds), short enough not to be felt.
constexpr std::int64_t kYoungSettleNs = 10 * 1000 * 1000;
// How often, with nothing pending, the driver looks for a run that waits
// for what never comes.
constexpr std::int64_t kIdleLookNs = 500 * 1000 * 1000;

void Nap(std::int64_t ns) {
  const timespec span{0, static_cast<long>(ns)};
  nanosleep(&span, nullptr);
}

}  // namespace

namespace {

std::int64_t RealNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// "PID (COMM)" of a process, as /proc names it.
std::string Named(int pid) {
  std::string comm = ReadSmallFile("/proc/" + std::to_string(pid) + "/comm");
  while (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return std::to_string(pid) + " (" + comm + ")";
}

std::string Seconds(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f s", static_cast<double>(ns) / 1e9);
  return text;
}

}  // namespace

ClockDriver::ClockDriver(SimClock& clock, PublishedClock* published, int root,
                         std::function<void(const std::string&)> say)
    : clock_(clock),
      published_(published),
      root_(root),
      say_(say ? std::move(say) : [](const std::string& line) {
        std::fprintf(stderr, "ptz-sim: %s\n", line.c_str());
        std::fflush(stderr);
      }) {}

ClockDriver::~ClockDriver() { Stop(); }

void ClockDriver::Start() {
  thread_ = std::thread([this] { Run(); });
}

void ClockDriver::Stop() {
  stopping_ = true;
  if (thread_.joinable()) {
    published_->arrivals.fetch_add(1);
    FutexWakeAll(&published_->arrivals);
    thread_.join();
  }
}

std::uint64_t ClockDriver::At(std::int64_t at_ns, std::function<void()> fire,
                              Seen seen) {
  MutexLock lock(&mutex_);
  const std::uint64_t id = next_id_++;
  timers_.emplace(std::make_pair(at_ns, id), Timer{std::move(fire), seen});
  timer_at_[id] = at_ns;
  published_->arrivals.fetch_add(1);
  FutexWakeAll(&published_->arrivals);
  return id;
}

bool ClockDriver::Cancel(std::uint64_t id) {
  MutexLock lock(&mutex_);
  const auto at = timer_at_.find(id);
  if (at == timer_at_.end()) return false;
  timers_.erase(std::make_pair(at->second, id));
  timer_at_.erase(at);
  return true;
}

bool ClockDriver::AnyPending() {
  {
    MutexLock lock(&mutex_);
    if (!timers_.empty()) return true;
  }
  for (const ClockWaiter& w : published_->waiters) {
    if (w.state.load(std::memory_order_acquire) == ClockWaiter::kWaiting) {
      return true;
    }
  }
  return false;
}

bool ClockDriver::Earliest(const std::vector<ThreadLook>& look,
                           std::int64_t* at_ns) {
  bool any = false;
  for (ClockWaiter& w : published_->waiters) {
    const std::int32_t state = w.state.load(std::memory_order_acquire);
    if (state != ClockWaiter::kWaiting && state != ClockWaiter::kFired) {
      continue;
    }
    const int tid = w.proc_tid.load();
    const auto it = std::lower_bound(
        look.begin(), look.end(), ThreadLook{tid, '?', 0},
        [](const ThreadLook& a, const ThreadLook& b) { return a.tid < b.tid; });
    const bool of_run = it != look.end() && it->tid == tid;
    // A process's timers end with it (its last thread), as the kernel's do.
    const bool ended =
        w.wake.load() >= ClockWaiter::kByKill && of_run &&
        std::none_of(look.begin(), look.end(), [&](const ThreadLook& t) {
          return t.pid == it->pid && t.state != 'Z';
        });
    if (!of_run || ended || state == ClockWaiter::kFired) {
      // Killed while it waited, or its timer's process gone: its slot is
      // free again. One outside the run does not move the run's clock.
      if (ended || tid <= 0 ||
          ReadSmallFile("/proc/" + std::to_string(tid) + "/stat").empty()) {
        std::int32_t was = state;
        w.state.compare_exchange_strong(was, ClockWaiter::kFree);
      }
      continue;
    }
    const std::int64_t deadline = w.deadline_ns.load();
    if (!any || deadline < *at_ns) *at_ns = deadline;
    any = true;
  }
  MutexLock lock(&mutex_);
  if (!timers_.empty()) {
    const std::int64_t ours = timers_.begin()->first.first;
    if (!any || ours < *at_ns) *at_ns = ours;
    any = true;
  }
  return any;
}

std::vector<int> ClockDriver::InSlots() const {
  std::vector<int> tids;
  for (const ClockWaiter& w : published_->waiters) {
    if (w.state.load(std::memory_order_acquire) == ClockWaiter::kWaiting) {
      tids.push_back(w.proc_tid.load());
    }
  }
  return tids;
}

void ClockDriver::FireTimers(bool unseen_only) {
  const std::int64_t now = clock_.Nanos();
  for (;;) {
    std::function<void()> fire;
    {
      MutexLock lock(&mutex_);
      // Looked for afresh each time: a deadline run may set others.
      auto due = timers_.begin();
      while (due != timers_.end() && due->first.first <= now && unseen_only &&
             due->second.seen == Seen::kAlready) {
        ++due;
      }
      if (due == timers_.end() || due->first.first > now) break;
      fire = std::move(due->second.fire);
      timer_at_.erase(due->first.second);
      timers_.erase(due);
    }
    fire();
  }
}

namespace {

// A timer's signal, as its process asked for it: a POSIX timer's queued
// with its value, an alarm's and a descriptor's sent plainly. False when
// its process (or thread) has gone.
bool SendTimerSignal(const ClockWaiter& w) {
  const int pid = w.pid.load();
  const int tid = w.tid.load();
  const int signal = w.signal.load();
  if (w.wake.load() == ClockWaiter::kByKill) return kill(pid, signal) == 0;
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = SI_TIMER;
  info.si_value.sival_ptr =
      reinterpret_cast<void*>(static_cast<std::intptr_t>(w.value.load()));
  return (tid > 0 ? syscall(SYS_rt_tgsigqueueinfo, pid, tid, signal, &info)
                  : syscall(SYS_rt_sigqueueinfo, pid, signal, &info)) == 0;
}

}  // namespace

void ClockDriver::WakeSignalled() {
  const std::int64_t now = clock_.Nanos();
  for (ClockWaiter& w : published_->waiters) {
    const std::int32_t wake = w.wake.load();
    if (w.state.load(std::memory_order_acquire) != ClockWaiter::kWaiting ||
        wake == ClockWaiter::kByFutex || w.deadline_ns.load() > now) {
      continue;
    }
    std::int32_t waiting = ClockWaiter::kWaiting;
    if (wake == ClockWaiter::kBySignal) {
      if (!w.state.compare_exchange_strong(waiting, ClockWaiter::kWaking)) {
        continue;
      }
      if (syscall(SYS_tgkill, w.pid.load(), w.tid.load(), ClockWakeSignal()) !=
          0) {
        w.state.store(ClockWaiter::kFree);  // gone
      }
      continue;
    }
    // A timer, held while its signal goes (its process waits to change
    // it), then set again for its next time past now, as the kernel's are
    // (the times it missed meanwhile are one signal), or gone off for good.
    if (!w.state.compare_exchange_strong(waiting, ClockWaiter::kWaking)) {
      continue;  // its process has just set it again, or deleted it
    }
    if (!SendTimerSignal(w)) {
      w.state.store(ClockWaiter::kFree);  // gone
      continue;
    }
    const std::int64_t deadline = w.deadline_ns.load();
    const std::int64_t interval = w.interval_ns.load();
    if (interval > 0) {
      const std::int64_t missed = (now - deadline) / interval;
      w.deadline_ns.store(deadline + (missed + 1) * interval);
    }
    w.state.store(interval > 0 ? ClockWaiter::kWaiting : ClockWaiter::kFired,
                  std::memory_order_release);
  }
}

std::int64_t ClockDriver::NextDue() {
  std::int64_t due = std::numeric_limits<std::int64_t>::max();
  for (const ClockWaiter& w : published_->waiters) {
    if (w.state.load(std::memory_order_acquire) == ClockWaiter::kWaiting) {
      due = std::min(due, w.deadline_ns.load());
    }
  }
  MutexLock lock(&mutex_);
  if (!timers_.empty()) due = std::min(due, timers_.begin()->first.first);
  return due;
}

void ClockDriver::NoStall() {
  stall_.Saw(RealNs(), StallWatch::kNoStall);
  working_.clear();
}

void ClockDriver::WatchStall(int tid, const std::vector<ThreadLook>& look) {
  const int stall =
      tid != 0 ? StallWatch::kSomeoneWorks : StallWatch::kEveryoneWaits;
  if (tid != 0) {
    const auto it =
        std::find_if(look.begin(), look.end(),
                     [&](const ThreadLook& t) { return t.tid == tid; });
    if (it != look.end()) ++working_[it->pid];
  }
  if (!stall_.Saw(RealNs(), stall)) {
    return;
  }
  if (stall == StallWatch::kSomeoneWorks) {
    // The one the looks found working most often, ptz-sim's own aside.
    std::string busiest;
    int most = 0;
    for (const auto& [pid, looks] : working_) {
      const std::string name = Named(pid);
      if (looks > most && name.find(" (ptz-sim)") == std::string::npos) {
        busiest = name;
        most = looks;
      }
    }
    if (busiest.empty()) return;
    say_("process " + busiest + " has gone on for " +
         std::to_string(kStallNs / 1000000000) +
         " s of real time without waiting on the clock, which waits for it "
         "before it moves on to " +
         Seconds(NextDue()));
    return;
  }
  std::string waiters;
  std::set<int> named;
  for (const ThreadLook& t : look) {
    if (!named.insert(t.pid).second) continue;
    const std::string name = Named(t.pid);
    if (name.find(" (ptz-sim)") != std::string::npos) continue;
    waiters += (waiters.empty() ? "" : ", ") + name;
  }
  say_("every process of the run waits and no time is due: " +
       (waiters.empty() ? std::string("none of the command's") : waiters) +
       "; the run waits on, as the device would");
}

void ClockDriver::Run() {
  // Its naps as short as asked: they are most of a move's time.
  prctl(PR_SET_TIMERSLACK, 1);
  RunLooker looker(root_, ProcThreadId(), ProcPid());
  std::vector<ThreadLook> first;
  std::vector<ThreadLook> second;
  std::int64_t looked_idle_ns = 0;
  while (!stopping_) {
    // What has come by a move of our own, or by hand.
    FireTimers();
    WakeSignalled();
    const std::uint32_t arrivals = published_->arrivals.load();
    if (!AnyPending()) {
      // Now and then, whether every process waits for what never comes.
      if (RealNs() - looked_idle_ns >= kIdleLookNs) {
        looked_idle_ns = RealNs();
        bool stalled = !Held() && looker.Look(&first) && AllWait(first);
        if (stalled) {
          Nap(kBetweenLooksNs);
          stalled = looker.Look(&second) && WaitsThroughout(first, second) &&
                    !Held() && !AnyPending();
        }
        if (stalled) {
          WatchStall(0, second);
        } else {
          NoStall();
        }
      }
      FutexWait(&published_->arrivals, arrivals, kIdleNs);
      continue;
    }
    const std::int64_t moved = clock_.Nanos();
    if (Held()) {
      NoStall();
      Nap(kBetweenLooksNs);
      continue;
    }
    if (!looker.Look(&first)) {
      NoStall();
      Nap(kBetweenLooksNs);
      continue;
    }
    if (!AllWait(first)) {
      WatchStall(first.back().tid, first);  // the look ends at it
      Nap(kBetweenLooksNs);
      continue;
    }
    NoStall();
    Nap(kBetweenLooksNs);
    if (!looker.Look(&second) || !WaitsThroughout(first, second) || Held() ||
        published_->arrivals.load() != arrivals || clock_.Nanos() != moved) {
      continue;
    }
    std::int64_t next = 0;
    if (!Earliest(second, &next)) {  // only waits outside the run's
      Nap(kBetweenLooksNs);
      continue;
    }
    const std::vector<int> strangers = YoungStrangers(second, InSlots());
    if (!strangers.empty()) {
      // A thread of one in a real timed wait goes on by itself, as such a
      // program begins: the run works.
      if (std::any_of(second.begin(), second.end(), [&](const ThreadLook& t) {
            return std::binary_search(strangers.begin(), strangers.end(),
                                      t.pid) &&
                   InARealTimedWait(t.tid);
          })) {
        Nap(kBetweenLooksNs);
        continue;
      }
      Nap(kYoungSettleNs);
      if (!looker.Look(&first) || !WaitsThroughout(second, first) || Held() ||
          published_->arrivals.load() != arrivals || clock_.Nanos() != moved ||
          !Earliest(first, &next)) {
        continue;
      }
    }
    // Ours that the run must find done first (the service back), then
    // the run's processes see the time, then the rest of ours (a held
    // call answered), whose time they read as it reaches them.
    if (next > moved && clock_.AdvanceTo(next, false)) {
      FireTimers(true);
      clock_.PublishNow();
      FireTimers();
    }
  }
}

}  // namespace ptz_sim
