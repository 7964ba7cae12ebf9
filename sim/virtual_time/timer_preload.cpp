// The time library's timers: alarm(), setitimer(ITIMER_REAL), POSIX timers
// and timer descriptors on the run's clock. Each set timer holds a slot of
// the published clock with its next deadline; the simulator keeps it
// pending like a sleep's, and when the clock reaches it sends the timer's
// signal (sim/clock/clock_driver.h). A timer descriptor is an eventfd that
// this library counts expirations into when TimerFdSignal() comes.
//
// A timer that notifies by a new thread (SIGEV_THREAD) cannot be carried
// out on the clock: the program ends with one line.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/timerfd.h>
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
using ptz_sim::preload::Die;
using ptz_sim::preload::Load;
using ptz_sim::preload::Ns;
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
  int (*timerfd_create)(int, int);
  int (*timerfd_settime)(int, int, const itimerspec*, itimerspec*);
  int (*timerfd_gettime)(int, itimerspec*);
  int (*close)(int);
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
    Load(&r.timerfd_create, "timerfd_create");
    Load(&r.timerfd_settime, "timerfd_settime");
    Load(&r.timerfd_gettime, "timerfd_gettime");
    Load(&r.close, "close");
    return r;
  }();
  return real;
}

// Where a timer set to `value` (`absolute` on the clock of `base`) goes
// off, in the run clock's nanoseconds.
std::int64_t DeadlineOf(PublishedClock* clock, int base, bool absolute,
                        const timespec& value) {
  const std::int64_t ns = Ns(value);
  if (absolute) return ns - clock->base_ns[base].load();
  const std::int64_t now = clock->now_ns.load();
  return ns > std::numeric_limits<std::int64_t>::max() - now
             ? std::numeric_limits<std::int64_t>::max()
             : now + ns;
}

[[noreturn]] void NoSlot() {
  Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
      " places for a waiting thread or a timer is taken");
}

// A POSIX timer of ours: its id has bit 62 set, which neither the kernel's
// small numbers nor the C library's pointers do.
constexpr std::intptr_t kOurTimer = std::intptr_t{1} << 62;
constexpr int kTimers = 64;

struct PosixTimer {
  bool used = false;
  int base = 0;
  sigevent event{};
  ClockTimer timer;
};

// A timer descriptor: the program's eventfd, a copy of ours that its
// close() cannot take away (so the handler never writes to a number reused
// meanwhile), and its setting, which the handler reads.
struct TimerFd {
  std::atomic<int> fd{-1};
  std::atomic<int> own{-1};
  ino_t inode = 0;
  int base = 0;
  ClockTimer timer;
  std::atomic<int> armed{0};
  std::atomic<std::int64_t> first_ns{0};
  std::atomic<std::int64_t> interval_ns{0};
  std::atomic<std::uint64_t> counted{0};
};

// One lock for the tables, taken across fork() so the child's copy is
// whole (and its own: a child inherits no timer).
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
ClockTimer g_itimer;
PosixTimer g_posix[kTimers];
TimerFd g_fds[kTimers];
std::atomic<std::uint32_t> g_fd_signals{0};
// How many descriptors are ours: a close() while there are none (nearly
// every one) takes no lock.
std::atomic<int> g_fd_count{0};

class Locked {
 public:
  Locked() { pthread_mutex_lock(&g_lock); }
  ~Locked() { pthread_mutex_unlock(&g_lock); }
};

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
  for (TimerFd& t : g_fds) t.timer.Forget();
  pthread_mutex_unlock(&g_lock);
}

// TimerFdSignal(): counts into each set descriptor the expirations the
// clock has reached. Async-signal-safe: atomics and write() alone.
void OnTimerFd(int) {
  const int saved = errno;
  PublishedClock* clock = Simulated();
  if (clock != nullptr) {
    const std::int64_t now = clock->now_ns.load();
    for (TimerFd& t : g_fds) {
      if (t.armed.load() == 0) continue;
      const std::int64_t first = t.first_ns.load();
      const std::int64_t interval = t.interval_ns.load();
      if (now < first) continue;
      const std::uint64_t due =
          interval > 0
              ? static_cast<std::uint64_t>((now - first) / interval) + 1
              : 1;
      std::uint64_t counted = t.counted.load();
      while (due > counted) {
        if (t.counted.compare_exchange_weak(counted, due)) {
          const std::uint64_t add = due - counted;
          const ssize_t n = write(t.own.load(), &add, sizeof add);
          (void)n;
          break;
        }
      }
    }
  }
  g_fd_signals.fetch_add(1);
  errno = saved;
}

void CatchTimerFds() {
  static std::atomic<bool> caught{false};
  if (caught.exchange(true)) return;
  struct sigaction action {};
  action.sa_handler = &OnTimerFd;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  sigaction(ptz_sim::TimerFdSignal(), &action, nullptr);
}

itimerspec Setting(const ClockTimer& timer) {
  std::int64_t left = 0;
  std::int64_t interval = 0;
  timer.Armed(&left, &interval);
  return {Timespec(interval), Timespec(left)};
}

PosixTimer* Ours(timer_t id) {
  const auto bits = reinterpret_cast<std::intptr_t>(id);
  if ((bits & kOurTimer) == 0) return nullptr;
  const std::intptr_t index = bits & ~kOurTimer;
  return index >= 0 && index < kTimers && g_posix[index].used ? &g_posix[index]
                                                              : nullptr;
}

TimerFd* OurFd(int fd) {
  if (fd < 0) return nullptr;
  for (TimerFd& t : g_fds) {
    if (t.fd.load() == fd) return &t;
  }
  return nullptr;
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

void DropFd(TimerFd* t) {
  t->armed.store(0);
  t->timer.Disarm();
  const int own = t->own.exchange(-1);
  if (own >= 0) TheReal().close(own);
  t->fd.store(-1);
  g_fd_count.fetch_sub(1);
}

}  // namespace

namespace ptz_sim::preload {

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

std::uint32_t TimerFdSignals() { return g_fd_signals.load(); }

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

PTZ_EXPORT int timerfd_create(int clock_id, int flags) {
  const int base = ptz_sim::BaseOf(clock_id);
  if (Simulated() == nullptr || base < 0) {
    return TheReal().timerfd_create(clock_id, flags);
  }
  if ((flags & ~(TFD_NONBLOCK | TFD_CLOEXEC)) != 0) {
    errno = EINVAL;
    return -1;
  }
  CatchTimerFds();
  // The flags are the same bits for both.
  const int fd = eventfd(0, flags);
  if (fd < 0) return -1;
  const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat about {};
  if (own < 0 || fstat(fd, &about) != 0) {
    const int saved = errno;
    TheReal().close(fd);
    if (own >= 0) TheReal().close(own);
    errno = saved;
    return -1;
  }
  Locked lock;
  for (TimerFd& t : g_fds) {
    if (t.fd.load() >= 0) continue;
    t.own.store(own);
    t.inode = about.st_ino;
    t.base = base;
    t.armed.store(0);
    t.fd.store(fd);
    g_fd_count.fetch_add(1);
    return fd;
  }
  TheReal().close(fd);
  TheReal().close(own);
  errno = EMFILE;
  return -1;
}

PTZ_EXPORT int timerfd_settime(int fd, int flags, const itimerspec* value,
                               itimerspec* old) {
  Locked lock;
  TimerFd* t = OurFd(fd);
  if (t == nullptr) return TheReal().timerfd_settime(fd, flags, value, old);
  if (value == nullptr) {
    errno = EFAULT;
    return -1;
  }
  if ((flags & ~(TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET)) != 0 ||
      !Valid(value->it_value) || !Valid(value->it_interval)) {
    errno = EINVAL;
    return -1;
  }
  if (old != nullptr) *old = Setting(t->timer);
  t->armed.store(0);
  t->timer.Disarm();
  // Setting it anew forgets what it counted and nobody read.
  pollfd ready{t->own.load(), POLLIN, 0};
  std::uint64_t unread = 0;
  if (::poll(&ready, 1, 0) == 1) {
    const ssize_t n = read(t->own.load(), &unread, sizeof unread);
    (void)n;
  }
  if (value->it_value.tv_sec == 0 && value->it_value.tv_nsec == 0) return 0;
  PublishedClock* clock = ClockToWaitOn();
  ClockTimer::Setting setting;
  setting.signal = ptz_sim::TimerFdSignal();
  setting.deadline_ns = DeadlineOf(
      clock, t->base, (flags & TFD_TIMER_ABSTIME) != 0, value->it_value);
  setting.interval_ns = Ns(value->it_interval);
  t->first_ns.store(setting.deadline_ns);
  t->interval_ns.store(setting.interval_ns);
  t->counted.store(0);
  t->armed.store(1);
  if (!t->timer.Set(clock, setting)) NoSlot();
  return 0;
}

PTZ_EXPORT int timerfd_gettime(int fd, itimerspec* value) {
  Locked lock;
  TimerFd* t = OurFd(fd);
  if (t == nullptr) return TheReal().timerfd_gettime(fd, value);
  *value = Setting(t->timer);
  return 0;
}

// A timer descriptor closed is disarmed: its own copy would otherwise keep
// it going off.
PTZ_EXPORT int close(int fd) {
  if (fd >= 0 && g_fd_count.load() > 0) {
    Locked lock;
    if (TimerFd* t = OurFd(fd)) {
      struct stat about {};
      if (fstat(fd, &about) == 0 && about.st_ino == t->inode) DropFd(t);
    }
  }
  return TheReal().close(fd);
}
