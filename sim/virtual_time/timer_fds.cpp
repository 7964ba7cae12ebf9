// The time library's timer descriptors (timerfd_create() and its kin) on
// the run's clock. A timer descriptor is an eventfd that this library
// counts expirations into when TimerFdSignal() comes; it shares the
// timers' lock, taken across fork().
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "sim/virtual_time/clock_wait.h"
#include "sim/virtual_time/time_preload.h"

#define PTZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ptz_sim::ClockTimer;
using ptz_sim::PublishedClock;
using ptz_sim::preload::ClockToWaitOn;
using ptz_sim::preload::DeadlineOf;
using ptz_sim::preload::kTimers;
using ptz_sim::preload::Load;
using ptz_sim::preload::NoSlot;
using ptz_sim::preload::Ns;
using ptz_sim::preload::Setting;
using ptz_sim::preload::Simulated;
using ptz_sim::preload::Valid;
using Locked = ptz_sim::preload::TimersLocked;

struct Real {
  int (*timerfd_create)(int, int);
  int (*timerfd_settime)(int, int, const itimerspec*, itimerspec*);
  int (*timerfd_gettime)(int, itimerspec*);
  int (*close)(int);
};

const Real& TheReal() {
  static const Real real = [] {
    Real r{};
    Load(&r.timerfd_create, "timerfd_create");
    Load(&r.timerfd_settime, "timerfd_settime");
    Load(&r.timerfd_gettime, "timerfd_gettime");
    Load(&r.close, "close");
    return r;
  }();
  return real;
}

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

TimerFd g_fds[kTimers];
std::atomic<std::uint32_t> g_fd_signals{0};
// How many descriptors are ours: a close() while there are none (nearly
// every one) takes no lock.
std::atomic<int> g_fd_count{0};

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

TimerFd* OurFd(int fd) {
  if (fd < 0) return nullptr;
  for (TimerFd& t : g_fds) {
    if (t.fd.load() == fd) return &t;
  }
  return nullptr;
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

void ForgetTimerFds() {
  for (TimerFd& t : g_fds) t.timer.Forget();
}

std::uint32_t TimerFdSignals() { return g_fd_signals.load(); }

}  // namespace ptz_sim::preload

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
