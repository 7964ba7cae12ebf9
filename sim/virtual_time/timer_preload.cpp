// The time library's timers: alarm(), setitimer(ITIMER_REAL) and POSIX
// timers on the run's clock (its timer descriptors are in timer_fds.cpp).
// Each set timer holds a slot of the published clock with its next
// deadline; the simulator keeps it pending like a sleep's, and when the
// clock reaches it sends the timer's signal (sim/clock/clock_driver.h).
//
// A timer that notifies by a new thread (SIGEV_THREAD) cannot be carried
// out on the clock: the program ends with one line.
#include <dlfcn.h>
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>

#include "sim/virtual_time/clock_wait.h"
#include "sim/virtual_time/time_preload.h"

#define PTZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ptz_sim::ClockTimer;
using ptz_sim::ClockWaiter;
using ptz_sim::PublishedClock;
using ptz_sim::preload::ClockToWaitOn;
using ptz_sim::preload::DeadlineOf;
using ptz_sim::preload::Die;
using ptz_sim::preload::Load;
using ptz_sim::preload::NoSlot;
using ptz_sim::preload::Ns;
using ptz_sim::preload::Setting;
using ptz_sim::preload::Simulated;
using ptz_sim::preload::Timespec;
using ptz_sim::preload::Valid;

struct Real {
  int (*setitimer)(int, const itimerval*, itimerval*);
  int (*getitimer)(int, itimerval*);
  unsigned (*alarm)(unsigned);
  int (*timer_create)(clockid_t, sigevent*, timer_t*);
  int (*timer_settime)(timer_t, int, const itimerspec*, itimerspec*);
  int (*timer_gettime)(timer_t, itimerspec*);
  int (*timer_getoverrun)(timer_t);
  int (*timer_delete)(timer_t);
};

const Real& TheReal() {
  static const Real real = [] {
    Real r{};
    Load(&r.setitimer, "setitimer");
    Load(&r.getitimer, "getitimer");
    Load(&r.alarm, "alarm");
    Load(&r.timer_create, "timer_create");
    Load(&r.timer_settime, "timer_settime");
    Load(&r.timer_gettime, "timer_gettime");
    Load(&r.timer_getoverrun, "timer_getoverrun");
    Load(&r.timer_delete, "timer_delete");
    return r;
  }();
  return real;
}

// A POSIX timer of ours: its id has bit 62 set, which neither the kernel's
// small numbers nor the C library's pointers do.
constexpr std::intptr_t kOurTimer = std::intptr_t{1} << 62;
using ptz_sim::preload::kTimers;

struct PosixTimer {
  bool used = false;
  int base = 0;
  sigevent event{};
  ClockTimer timer;
};

// One lock for the tables, taken across fork() so the child's copy is
// whole (and its own: a child inherits no timer).
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ClockTimer g_itimer;
PosixTimer g_posix[kTimers];

using Locked = ptz_sim::preload::TimersLocked;

void BeforeFork() { pthread_mutex_lock(&g_lock); }
void AfterForkInParent() { pthread_mutex_unlock(&g_lock); }
void AfterForkInChild() {
  // Its parent's timers stay its parent's; a descriptor shared goes on
  // counting into the file both hold, by the parent's signal.
  g_itimer.Forget();
  for (PosixTimer& t : g_posix) {
    t.timer.Forget();
    t.used = false;
  }
  ptz_sim::preload::ForgetTimerFds();
  pthread_mutex_unlock(&g_lock);
}

PosixTimer* Ours(timer_t id) {
  const auto bits = reinterpret_cast<std::intptr_t>(id);
  if ((bits & kOurTimer) == 0) return nullptr;
  const std::intptr_t index = bits & ~kOurTimer;
  return index >= 0 && index < kTimers && g_posix[index].used ? &g_posix[index]
                                                              : nullptr;
}

// Sets `timer` to `value` on the clock of `base`, the old setting in
// `old`; EINVAL for a value no kernel takes.
int SetOnClock(ClockTimer* timer, ClockTimer::Setting setting, int base,
               bool absolute, const itimerspec& value, itimerspec* old) {
  if (!Valid(value.it_value) || !Valid(value.it_interval)) return EINVAL;
  if (old != nullptr) *old = Setting(*timer);
  PublishedClock* clock = ClockToWaitOn();
  if (value.it_value.tv_sec == 0 && value.it_value.tv_nsec == 0) {
    timer->Disarm();
    return 0;
  }
  setting.deadline_ns = DeadlineOf(clock, base, absolute, value.it_value);
  setting.interval_ns = Ns(value.it_interval);
  if (!timer->Set(clock, setting)) NoSlot();
  return 0;
}

}  // namespace

namespace ptz_sim::preload {

TimersLocked::TimersLocked() { pthread_mutex_lock(&g_lock); }
TimersLocked::~TimersLocked() { pthread_mutex_unlock(&g_lock); }

std::int64_t DeadlineOf(PublishedClock* clock, int base, bool absolute,
                        const timespec& value) {
  const std::int64_t ns = Ns(value);
  if (absolute) return ns - clock->base_ns[base].load();
  return After(clock, ns);
}

[[noreturn]] void NoSlot() {
  Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
      " places for a waiting thread or a timer is taken");
}

itimerspec Setting(const ClockTimer& timer) {
  std::int64_t left = 0;
  std::int64_t interval = 0;
  timer.Armed(&left, &interval);
  return {Timespec(interval), Timespec(left)};
}

void SetUpTimers(PublishedClock* clock) {
  pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
  // The same process after an exec: its alarm goes on, as the kernel's
  // does; its POSIX timers and what counted into its descriptors are gone.
  const int pid = static_cast<int>(getpid());
  for (int i = 0; i < kClockWaiters; ++i) {
    ClockWaiter& w = clock->waiters[i];
    const std::int32_t state = w.state.load(std::memory_order_acquire);
    if ((state != ClockWaiter::kWaiting && state != ClockWaiter::kFired) ||
        w.pid.load() != pid || w.wake.load() < ClockWaiter::kByKill) {
      continue;
    }
    ClockTimer found;
    found.Adopt(clock, i);
    if (w.wake.load() == ClockWaiter::kByKill && w.signal.load() == SIGALRM) {
      g_itimer.Disarm();
      g_itimer.Adopt(clock, i);
    } else {
      found.Disarm();
    }
  }
}

}  // namespace ptz_sim::preload

PTZ_EXPORT int setitimer(int which, const itimerval* value, itimerval* old) {
  if (Simulated() == nullptr || which != ITIMER_REAL) {
    return TheReal().setitimer(which, value, old);
  }
  if (value == nullptr || value->it_value.tv_usec < 0 ||
      value->it_value.tv_usec >= 1000000 || value->it_interval.tv_usec < 0 ||
      value->it_interval.tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  const itimerspec spec{
      {value->it_interval.tv_sec, value->it_interval.tv_usec * 1000L},
      {value->it_value.tv_sec, value->it_value.tv_usec * 1000L}};
  itimerspec was{};
  ClockTimer::Setting setting;
  setting.signal = SIGALRM;
  int error;
  {
    Locked lock;
    error = SetOnClock(&g_itimer, setting, 0, false, spec, &was);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  if (old != nullptr) {
    old->it_value = {was.it_value.tv_sec, was.it_value.tv_nsec / 1000};
    old->it_interval = {was.it_interval.tv_sec, was.it_interval.tv_nsec / 1000};
  }
  return 0;
}

PTZ_EXPORT int getitimer(int which, itimerval* value) {
  if (Simulated() == nullptr || which != ITIMER_REAL || value == nullptr) {
    return TheReal().getitimer(which, value);
  }
  itimerspec now{};
  {
    Locked lock;
    now = Setting(g_itimer);
  }
  value->it_value = {now.it_value.tv_sec, now.it_value.tv_nsec / 1000};
  value->it_interval = {now.it_interval.tv_sec, now.it_interval.tv_nsec / 1000};
  return 0;
}

PTZ_EXPORT unsigned alarm(unsigned seconds) {
  if (Simulated() == nullptr) return TheReal().alarm(seconds);
  const itimerval value{{0, 0}, {static_cast<time_t>(seconds), 0}};
  itimerval old{};
  setitimer(ITIMER_REAL, &value, &old);
  // As the C library rounds: to the nearest second, never 0 while set.
  unsigned left = static_cast<unsigned>(old.it_value.tv_sec);
  if (old.it_value.tv_usec >= 500000 ||
      (left == 0 && old.it_value.tv_usec > 0)) {
    ++left;
  }
  return left;
}

PTZ_EXPORT int timer_create(clockid_t clock_id, sigevent* event, timer_t* id) {
  const int base = ptz_sim::BaseOf(clock_id);
  if (Simulated() == nullptr || base < 0) {
    return TheReal().timer_create(clock_id, event, id);
  }
  sigevent asked{};
  if (event != nullptr) {
    asked = *event;
  } else {
    asked.sigev_notify = SIGEV_SIGNAL;
    asked.sigev_signo = SIGALRM;
  }
  if (asked.sigev_notify == SIGEV_THREAD) {
    Die("a timer that starts a thread (SIGEV_THREAD) cannot go off on the "
        "run's clock");
  }
  if (asked.sigev_notify != SIGEV_SIGNAL && asked.sigev_notify != SIGEV_NONE &&
      asked.sigev_notify != SIGEV_THREAD_ID) {
    errno = EINVAL;
    return -1;
  }
  if (asked.sigev_notify != SIGEV_NONE &&
      (asked.sigev_signo <= 0 || asked.sigev_signo >= NSIG)) {
    errno = EINVAL;
    return -1;
  }
  Locked lock;
  for (int i = 0; i < kTimers; ++i) {
    PosixTimer& t = g_posix[i];
    if (t.used) continue;
    t.used = true;
    t.base = base;
    t.event = asked;
    *id = reinterpret_cast<timer_t>(kOurTimer | i);
    // With no event given, its signal carries its id, as the kernel's does.
    if (event == nullptr) t.event.sigev_value.sival_ptr = *id;
    return 0;
  }
  errno = EAGAIN;
  return -1;
}

PTZ_EXPORT int timer_settime(timer_t id, int flags, const itimerspec* value,
                             itimerspec* old) {
  int error;
  {
    Locked lock;
    PosixTimer* t = Ours(id);
    if (t == nullptr) {
      if ((reinterpret_cast<std::intptr_t>(id) & kOurTimer) == 0) {
        return TheReal().timer_settime(id, flags, value, old);
      }
      errno = EINVAL;
      return -1;
    }
    if (value == nullptr) {
      errno = EFAULT;
      return -1;
    }
    ClockTimer::Setting setting;
    setting.wake = ClockWaiter::kByTimerSignal;
    setting.signal =
        t->event.sigev_notify == SIGEV_NONE ? 0 : t->event.sigev_signo;
    setting.tid = t->event.sigev_notify == SIGEV_THREAD_ID
                      ? t->event._sigev_un._tid  // sigev_notify_thread_id
                      : 0;
    setting.value =
        reinterpret_cast<std::intptr_t>(t->event.sigev_value.sival_ptr);
    error = SetOnClock(&t->timer, setting, t->base,
                       (flags & TIMER_ABSTIME) != 0, *value, old);
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 0;
}

PTZ_EXPORT int timer_gettime(timer_t id, itimerspec* value) {
  Locked lock;
  PosixTimer* t = Ours(id);
  if (t == nullptr) {
    if ((reinterpret_cast<std::intptr_t>(id) & kOurTimer) == 0) {
      return TheReal().timer_gettime(id, value);
    }
    errno = EINVAL;
    return -1;
  }
  *value = Setting(t->timer);
  return 0;
}

PTZ_EXPORT int timer_getoverrun(timer_t id) {
  Locked lock;
  if (Ours(id) == nullptr) {
    if ((reinterpret_cast<std::intptr_t>(id) & kOurTimer) == 0) {
      return TheReal().timer_getoverrun(id);
    }
    errno = EINVAL;
    return -1;
  }
  return 0;
}

PTZ_EXPORT int timer_delete(timer_t id) {
  Locked lock;
  PosixTimer* t = Ours(id);
  if (t == nullptr) {
    if ((reinterpret_cast<std::intptr_t>(id) & kOurTimer) == 0) {
      return TheReal().timer_delete(id);
    }
    errno = EINVAL;
    return -1;
  }
  t->timer.Disarm();
  t->used = false;
  return 0;
}
