#include "sim/virtual_time/clock_wait.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace ptz_sim {
namespace {

// This thread's numbers, looked up once per thread (again after a fork,
// whose child thread has numbers of its own).
struct Ids {
  int tid = 0;
  int pid = 0;
  int proc_pid = 0;
  int proc_tid = 0;
};

const Ids& ThisThread() {
  thread_local Ids ids;
  const int tid = static_cast<int>(syscall(SYS_gettid));
  if (ids.tid != tid) {
    ids.tid = tid;
    ids.pid = static_cast<int>(getpid());
    // "PID/task/TID" as /proc numbers it, which may be another PID
    // namespace's than ours.
    char link[64] = {};
    const ssize_t n = readlink("/proc/thread-self", link, sizeof link - 1);
    const char* task = n > 0 ? std::strstr(link, "/task/") : nullptr;
    ids.proc_pid = task != nullptr ? std::atoi(link) : ids.pid;
    ids.proc_tid = task != nullptr ? std::atoi(task + 6) : tid;
  }
  return ids;
}

// What a slot is filled in with.
struct Filling {
  std::int32_t wake = ClockWaiter::kByFutex;
  int pid = 0;
  int tid = 0;
  int proc_tid = 0;
  int signal = 0;
  std::int64_t deadline_ns = 0;
  std::int64_t interval_ns = 0;
  std::int64_t value = 0;
};

// Takes a free slot, looking from `start` on, and fills it in; -1 when
// none is free.
int Claim(PublishedClock* clock, int start, const Filling& filling) {
  for (int k = 0; k < kClockWaiters; ++k) {
    const int i = (start + k) % kClockWaiters;
    ClockWaiter& w = clock->waiters[i];
    std::int32_t free = ClockWaiter::kFree;
    if (!w.state.compare_exchange_strong(free, ClockWaiter::kClaimed)) {
      continue;
    }
    w.wake.store(filling.wake);
    w.pid.store(filling.pid);
    w.tid.store(filling.tid);
    w.proc_tid.store(filling.proc_tid);
    w.signal.store(filling.signal);
    w.deadline_ns.store(filling.deadline_ns);
    w.interval_ns.store(filling.interval_ns);
    w.value.store(filling.value);
    w.state.store(ClockWaiter::kWaiting, std::memory_order_release);
    // The simulator may be waiting for someone to wait.
    clock->arrivals.fetch_add(1);
    FutexWakeAll(&clock->arrivals);
    return i;
  }
  return -1;
}

// Set by the wake signal's handler: the signal this thread waits for has
// come. Initial-exec, so the handler never allocates it.
__attribute__((
    tls_model("initial-exec"))) thread_local volatile sig_atomic_t g_woken = 0;

void OnWake(int) { g_woken = 1; }

}  // namespace

void CatchClockWakes() {
  // SA_RESTART, so that one arriving late interrupts nothing else.
  struct sigaction wake {};
  wake.sa_handler = &OnWake;
  wake.sa_flags = SA_RESTART;
  sigemptyset(&wake.sa_mask);
  sigaction(ClockWakeSignal(), &wake, nullptr);
}

bool ClockSlot::Take(PublishedClock* clock, std::int64_t deadline_ns,
                     bool by_signal) {
  clock_ = clock;
  deadline_ns_ = deadline_ns;
  const Ids& me = ThisThread();
  Filling filling;
  filling.wake = by_signal ? ClockWaiter::kBySignal : ClockWaiter::kByFutex;
  filling.pid = me.pid;
  filling.tid = me.tid;
  filling.proc_tid = me.proc_tid;
  filling.deadline_ns = deadline_ns;
  slot_ = Claim(clock, me.tid, filling);
  return slot_ >= 0;
}

void ClockSlot::Give() { waiter().state.store(ClockWaiter::kFree); }

WaitEnd WaitForClock(PublishedClock* clock, std::int64_t deadline_ns) {
  if (clock->now_ns.load() >= deadline_ns) return WaitEnd::kReached;
  ClockSlot slot;
  if (!slot.Take(clock, deadline_ns)) return WaitEnd::kNoSlot;
  WaitEnd end = WaitEnd::kReached;
  // Now and then, in real time, whether the simulator is still there.
  constexpr std::int64_t kLookForTheSimulatorNs = 500 * 1000 * 1000;
  for (;;) {
    const std::uint32_t seen = clock->moves.load();
    if (slot.Reached()) break;
    if (!FutexWait(&clock->moves, seen, kLookForTheSimulatorNs)) {
      if (errno == EINTR) {
        end = WaitEnd::kInterrupted;
        break;
      }
      if (errno == ETIMEDOUT && kill(clock->simulator_pid.load(), 0) != 0 &&
          errno == ESRCH) {
        end = WaitEnd::kGone;
        break;
      }
    }
  }
  const int saved = errno;
  slot.Give();
  errno = saved;
  return end;
}

bool SignalledWait::Begin(PublishedClock* clock, std::int64_t deadline_ns) {
  sigset_t wake;
  sigemptyset(&wake);
  sigaddset(&wake, ClockWakeSignal());
  pthread_sigmask(SIG_BLOCK, &wake, &old_mask_);
  if (!slot_.Take(clock, deadline_ns, true)) {
    pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
    return false;
  }
  g_woken = 0;
  wait_mask_ = old_mask_;
  sigdelset(&wait_mask_, ClockWakeSignal());
  return true;
}

void SignalledWait::End() {
  const int saved = errno;
  std::int32_t waiting = ClockWaiter::kWaiting;
  if (!slot_.waiter().state.compare_exchange_strong(waiting,
                                                    ClockWaiter::kFree)) {
    // The simulator has sent, or is sending, the wake: unless it has come,
    // take it here, so it interrupts nothing of the program's later. A
    // bound, should the simulator be gone before it sent it.
    if (g_woken == 0) {
      sigset_t wake;
      sigemptyset(&wake);
      sigaddset(&wake, ClockWakeSignal());
      const timespec bound{1, 0};
      while (sigtimedwait(&wake, nullptr, &bound) < 0 && errno == EINTR) {
      }
    }
    slot_.Give();
  }
  pthread_sigmask(SIG_SETMASK, &old_mask_, nullptr);
  errno = saved;
}

bool ClockTimer::Set(PublishedClock* clock, const Setting& setting) {
  Disarm();
  clock_ = clock;
  // Its process, as its PID namespace and as /proc number it.
  const Ids& me = ThisThread();
  Filling filling;
  filling.wake = setting.wake;
  filling.pid = me.pid;
  filling.tid = setting.tid;
  filling.proc_tid = me.proc_pid;
  filling.signal = setting.signal;
  filling.deadline_ns = setting.deadline_ns;
  filling.interval_ns = setting.interval_ns;
  filling.value = setting.value;
  slot_ = Claim(clock, me.pid, filling);
  return slot_ >= 0;
}

void ClockTimer::Disarm() {
  if (slot_ < 0) return;
  ClockWaiter& w = clock_->waiters[slot_];
  slot_ = -1;
  for (;;) {
    std::int32_t state = w.state.load();
    // The simulator sending its signal holds it a moment.
    if (state == ClockWaiter::kWaking) {
      sched_yield();
      continue;
    }
    // Freed by the simulator (its process seemed gone): no longer ours.
    if (state != ClockWaiter::kWaiting && state != ClockWaiter::kFired) return;
    if (w.state.compare_exchange_strong(state, ClockWaiter::kFree)) return;
  }
}

bool ClockTimer::Armed(std::int64_t* left_ns, std::int64_t* interval_ns) const {
  *left_ns = 0;
  *interval_ns = 0;
  if (slot_ < 0) return false;
  const ClockWaiter& w = clock_->waiters[slot_];
  const std::int32_t state = w.state.load(std::memory_order_acquire);
  if (state != ClockWaiter::kWaiting && state != ClockWaiter::kWaking) {
    return false;
  }
  const std::int64_t left = w.deadline_ns.load() - clock_->now_ns.load();
  *left_ns = left > 0 ? left : 0;
  *interval_ns = w.interval_ns.load();
  return true;
}

}  // namespace ptz_sim
