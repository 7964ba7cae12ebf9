// libptz-sim-time.so: simulated time for a dynamically linked program run
// against ptz-sim with a manual clock, by LD_PRELOAD. Every process of a
// run reads one clock, the one the simulator publishes (handed out on the
// abstract socket PTZ_SIM_CLOCK_SOCKET names, or in the file
// PTZ_SIM_CLOCK_FILE names), which stands still while programs work; a sleep or
// a timed wait waits there for the clock to reach its deadline, and the
// simulator moves the clock on only once every process of the run waits
// (sim/clock/clock_driver.h). A wait it cannot carry out ends the program
// with one line and status 125: it never waits for real and never returns
// as if time had passed.
//
// Its timers are in timer_preload.cpp. What it cannot reach: statically
// linked programs, programs that make their own system calls (Go) and busy
// loops; a condition variable's timed wait stays real.
#include "sim/virtual_time/time_preload.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/virtual_time/clock_wait.h"

#define PTZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ptz_sim::preload::kNsPerSecond;
using ptz_sim::preload::Load;
using ptz_sim::preload::Ns;
using ptz_sim::preload::Timespec;
constexpr std::int64_t kNsPerMs = 1000 * 1000;
// How far the clock goes: its hundred years.
constexpr std::int64_t kClockEndNs = ptz_sim::SimClock::kMaxMillis * kNsPerMs;

// The C library's own functions, behind ours.
struct Real {
  int (*clock_gettime)(clockid_t, timespec*);
  int (*gettimeofday)(timeval*, void*);
  int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
  int (*nanosleep)(const timespec*, timespec*);
  int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
  int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*,
                 const sigset_t*);
  int (*poll)(pollfd*, nfds_t, int);
  int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  int (*epoll_wait)(int, epoll_event*, int, int);
  int (*epoll_pwait)(int, epoll_event*, int, int, const sigset_t*);
  int (*epoll_pwait2)(int, epoll_event*, int, const timespec*, const sigset_t*);
  int (*sem_timedwait)(sem_t*, const timespec*);
  int (*sem_clockwait)(sem_t*, clockid_t, const timespec*);
  int (*pthread_cond_timedwait)(pthread_cond_t*, pthread_mutex_t*,
                                const timespec*);
  int (*pthread_cond_clockwait)(pthread_cond_t*, pthread_mutex_t*, clockid_t,
                                const timespec*);
  int (*pthread_mutex_timedlock)(pthread_mutex_t*, const timespec*);
  int (*pthread_mutex_clocklock)(pthread_mutex_t*, clockid_t, const timespec*);
};

const Real& TheReal() {
  static const Real real = [] {
    Real r{};
    Load(&r.clock_gettime, "clock_gettime");
    Load(&r.gettimeofday, "gettimeofday");
    Load(&r.clock_nanosleep, "clock_nanosleep");
    Load(&r.nanosleep, "nanosleep");
    Load(&r.select, "select");
    Load(&r.pselect, "pselect");
    Load(&r.poll, "poll");
    Load(&r.ppoll, "ppoll");
    Load(&r.epoll_wait, "epoll_wait");
    Load(&r.epoll_pwait, "epoll_pwait");
    Load(&r.epoll_pwait2, "epoll_pwait2");
    Load(&r.sem_timedwait, "sem_timedwait");
    Load(&r.sem_clockwait, "sem_clockwait");
    Load(&r.pthread_cond_timedwait, "pthread_cond_timedwait");
    Load(&r.pthread_cond_clockwait, "pthread_cond_clockwait");
    Load(&r.pthread_mutex_timedlock, "pthread_mutex_timedlock");
    Load(&r.pthread_mutex_clocklock, "pthread_mutex_clocklock");
    return r;
  }();
  return real;
}

// Set, at load, in a program that keeps its own time (a ptz-sim started
// inside a run, whose clock is its own): everything it does is real.
bool g_passed_over = false;

// The published clock, mapped once; nullptr (with why) when it cannot be.
struct Published {
  ptz_sim::PublishedClock* clock = nullptr;
  std::string error;
};

const Published& ThePublished() {
  static const Published published = [] {
    Published p;
    p.clock = ptz_sim::OpenRunClock(&p.error);
    if (p.clock == nullptr && p.error.empty()) {
      p.error =
          "no run's clock: run the program with ptz-sim run, or name the "
          "file given to ptz-sim --clock-file in PTZ_SIM_CLOCK_FILE";
    }
    return p;
  }();
  return published;
}

// The clock a call of the program's own is carried out on; nullptr: the
// real one.
ptz_sim::PublishedClock* Simulated() {
  return g_passed_over ? nullptr : ThePublished().clock;
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "ptz-sim time: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(125);
}

// The clock to wait on: a wait outside a run cannot be carried out.
ptz_sim::PublishedClock* ClockToWaitOn() {
  if (ThePublished().clock == nullptr) Die(ThePublished().error);
  return ThePublished().clock;
}

// Now plus `ns`, no further than "forever".
std::int64_t After(ptz_sim::PublishedClock* clock, std::int64_t ns) {
  const std::int64_t now = clock->now_ns.load();
  return ns > std::numeric_limits<std::int64_t>::max() - now
             ? std::numeric_limits<std::int64_t>::max()
             : now + ns;
}

// A wait the clock cannot take, past its hundred years: it waits, as a
// wait that long would, until the run ends it.
[[noreturn]] void WaitPastTheClock() {
  std::fprintf(stderr,
               "ptz-sim time: a sleep past the clock's hundred years waits "
               "until the run ends\n");
  for (;;) pause();
}

// Waits until the clock reaches `deadline_ns`; 0, or EINTR when a signal's
// handler ran first.
int SleepUntil(ptz_sim::PublishedClock* clock, std::int64_t deadline_ns) {
  if (deadline_ns > kClockEndNs) WaitPastTheClock();
  switch (ptz_sim::WaitForClock(clock, deadline_ns)) {
    case ptz_sim::WaitEnd::kReached:
      return 0;
    case ptz_sim::WaitEnd::kInterrupted:
      return EINTR;
    case ptz_sim::WaitEnd::kGone:
      Die("the simulator has gone: its clock will not move again");
    case ptz_sim::WaitEnd::kNoSlot:
      break;
  }
  Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
      " places for a waiting thread is taken");
}

// What is left of a wait to `deadline_ns`, for a sleep a signal cut short.
timespec Left(ptz_sim::PublishedClock* clock, std::int64_t deadline_ns) {
  const std::int64_t left = deadline_ns - clock->now_ns.load();
  return Timespec(left > 0 ? left : 0);
}

bool Valid(const timespec* ts) {
  return ts != nullptr && ptz_sim::preload::Valid(*ts);
}

// Whether a wait on descriptors with `timeout` waits on the clock: not in
// a program that keeps its own time, nor with no timeout (forever) or a
// zero one (a look).
bool OnTheClock(const timespec* timeout) {
  return !g_passed_over && timeout != nullptr &&
         (timeout->tv_sec != 0 || timeout->tv_nsec != 0);
}

// A wait on descriptors for `timeout` on the clock: `wait` is the C
// library's own wait with no timeout, called with the mask to wait with
// (the program's, `program_mask` where given, the wake signal let through);
// what it returns, or 0 (nothing became ready, *timed_out) once the clock
// has reached the deadline.
template <typename Wait>
int WaitOnDescriptors(const timespec* timeout, const sigset_t* program_mask,
                      bool* timed_out, Wait wait) {
  *timed_out = false;
  if (!Valid(timeout)) {
    errno = EINVAL;
    return -1;
  }
  ptz_sim::PublishedClock* clock = ClockToWaitOn();
  std::int64_t deadline_ns = After(clock, Ns(*timeout));
  if (deadline_ns > kClockEndNs) deadline_ns = kClockEndNs;
  ptz_sim::SignalledWait signalled;
  if (!signalled.Begin(clock, deadline_ns)) {
    Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
        " places for a waiting thread is taken");
  }
  sigset_t mask = *signalled.mask();
  if (program_mask != nullptr) {
    mask = *program_mask;
    sigdelset(&mask, ptz_sim::ClockWakeSignal());
  }
  int result;
  for (;;) {
    // A timer descriptor's signal, which made one ready, waits again.
    const std::uint32_t timer_fds = ptz_sim::preload::TimerFdSignals();
    result = wait(&mask);
    if (result >= 0 || errno != EINTR || signalled.Reached() ||
        ptz_sim::preload::TimerFdSignals() == timer_fds) {
      break;
    }
  }
  if (result < 0 && errno == EINTR && signalled.Reached()) {
    result = 0;
    *timed_out = true;
  }
  signalled.End();
  return result;
}

// How long each real slice of a sliced wait lasts: how late, in real time,
// such a wait sees that the clock has reached its deadline.
constexpr std::int64_t kSliceNs = 5 * kNsPerMs;

// A timed wait on a program's own semaphore, condition variable or lock,
// whose deadline `at` is on `clock_id` (the program's clock, read as the
// run's). `attempt(real_until)` makes the C library's own wait, until
// `real_until` of real CLOCK_MONOTONIC, and returns 0 or an error number.
// It is made again, a slice at a time, until it succeeds, fails otherwise,
// or the run's clock reaches the deadline: then once more without waiting,
// and ETIMEDOUT if that too times out. ETIMEDOUT too once real
// CLOCK_MONOTONIC reaches `real_end_ns`.
template <typename Attempt>
int SlicedUntil(
    clockid_t clock_id, const timespec* at, Attempt attempt,
    std::int64_t real_end_ns = std::numeric_limits<std::int64_t>::max()) {
  const int base = ptz_sim::BaseOf(clock_id);
  if (base < 0 || !Valid(at)) return EINVAL;
  ptz_sim::PublishedClock* clock = ClockToWaitOn();
  std::int64_t deadline = Ns(*at) - clock->base_ns[base].load();
  if (deadline > kClockEndNs) deadline = kClockEndNs;
  ptz_sim::ClockSlot sliced;
  if (!sliced.Take(clock, deadline)) {
    Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
        " places for a waiting thread is taken");
  }
  int result = ETIMEDOUT;
  for (bool last = false; !last;) {
    last = sliced.Reached();
    timespec real_now{};
    TheReal().clock_gettime(CLOCK_MONOTONIC, &real_now);
    std::int64_t real_until = Ns(real_now);
    if (!last) real_until = std::min(real_until + kSliceNs, real_end_ns);
    result = attempt(Timespec(real_until));
    if (result != ETIMEDOUT || real_until >= real_end_ns) break;
  }
  sliced.Give();
  return result;
}

// The clock a condition variable's deadline is on: glibc keeps it in the
// variable; read it from the deadline's size instead (the real-time clock
// counts from 1970, the monotonic one from the machine's start).
clockid_t ClockOfDeadline(const timespec* at) {
  constexpr time_t kYearsOfUptime = 20L * 365 * 24 * 3600;
  return at != nullptr && at->tv_sec > kYearsOfUptime ? CLOCK_REALTIME
                                                      : CLOCK_MONOTONIC;
}

// At load, before the program's threads: the C library's functions and
// the published clock are looked up here, so no first use on one thread
// holds a lock that a fork() on another would leave held in the child.
__attribute__((constructor)) void Load() {
  // ptz-sim marks itself: a simulator started inside a run keeps its own
  // clock, and must not move the run's.
  g_passed_over = dlsym(RTLD_DEFAULT, "ptz_sim_keeps_its_own_time") != nullptr;
  TheReal();
  if (g_passed_over) return;
  if (ThePublished().clock == nullptr) return;
  ptz_sim::CatchClockWakes();
  ptz_sim::preload::SetUpTimers(ThePublished().clock);
}

// A wait on descriptors with no timeout, which a timer descriptor's signal
// cut short: waited again, the descriptor now ready.
template <typename Wait>
int WaitForever(Wait wait) {
  for (;;) {
    const std::uint32_t timer_fds = ptz_sim::preload::TimerFdSignals();
    const int result = wait();
    if (result >= 0 || errno != EINTR ||
        ptz_sim::preload::TimerFdSignals() == timer_fds) {
      return result;
    }
  }
}

}  // namespace

namespace ptz_sim::preload {

PublishedClock* Simulated() { return ::Simulated(); }
PublishedClock* ClockToWaitOn() { return ::ClockToWaitOn(); }
void Die(const std::string& why) { ::Die(why); }

}  // namespace ptz_sim::preload

PTZ_EXPORT int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  ptz_sim::PublishedClock* simulated = Simulated();
  const int base = ptz_sim::BaseOf(clock);
  if (simulated == nullptr || base < 0) {
    return TheReal().clock_gettime(clock, ts);
  }
  *ts = Timespec(simulated->base_ns[base].load() + simulated->now_ns.load());
  return 0;
}

PTZ_EXPORT int gettimeofday(timeval* tv, void* tz) noexcept {
  // A null tv asks for the time zone alone, though the C library declares
  // it never null: read through a volatile so the check is not dropped.
  timeval* volatile asked = tv;
  if (Simulated() == nullptr || asked == nullptr) {
    return TheReal().gettimeofday(tv, tz);
  }
  if (tz != nullptr) TheReal().gettimeofday(nullptr, tz);
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tv->tv_sec = ts.tv_sec;
  tv->tv_usec = ts.tv_nsec / 1000;
  return 0;
}

PTZ_EXPORT time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

PTZ_EXPORT int clock_nanosleep(clockid_t clock, int flags,
                               const timespec* request, timespec* remain) {
  const int base = ptz_sim::BaseOf(clock);
  if (g_passed_over || base < 0) {
    return TheReal().clock_nanosleep(clock, flags, request, remain);
  }
  if (!Valid(request)) return EINVAL;
  ptz_sim::PublishedClock* wait_on = ClockToWaitOn();
  const bool absolute = (flags & TIMER_ABSTIME) != 0;
  const std::int64_t deadline =
      absolute ? Ns(*request) - wait_on->base_ns[base].load()
               : After(wait_on, Ns(*request));
  const int result = SleepUntil(wait_on, deadline);
  if (result == EINTR && !absolute && remain != nullptr) {
    *remain = Left(wait_on, deadline);
  }
  return result;
}

PTZ_EXPORT int nanosleep(const timespec* request, timespec* remain) {
  if (g_passed_over) return TheReal().nanosleep(request, remain);
  if (!Valid(request)) {
    errno = EINVAL;
    return -1;
  }
  ptz_sim::PublishedClock* wait_on = ClockToWaitOn();
  const std::int64_t deadline = After(wait_on, Ns(*request));
  if (SleepUntil(wait_on, deadline) == 0) return 0;
  if (remain != nullptr) *remain = Left(wait_on, deadline);
  errno = EINTR;
  return -1;
}

PTZ_EXPORT int usleep(useconds_t us) {
  const timespec span = Timespec(static_cast<std::int64_t>(us) * 1000);
  return nanosleep(&span, nullptr);
}

PTZ_EXPORT unsigned int sleep(unsigned int seconds) {
  timespec span{static_cast<time_t>(seconds), 0};
  if (nanosleep(&span, &span) == 0) return 0;
  return static_cast<unsigned int>(span.tv_sec + (span.tv_nsec > 0 ? 1 : 0));
}

// With no descriptor to watch these are sleeps; with some, a wait for them
// whose timeout counts on the clock.
PTZ_EXPORT int pselect(int nfds, fd_set* read, fd_set* write, fd_set* except,
                       const timespec* timeout, const sigset_t* mask) {
  if (timeout == nullptr) {
    return WaitForever([&] {
      return TheReal().pselect(nfds, read, write, except, timeout, mask);
    });
  }
  if (!OnTheClock(timeout)) {
    return TheReal().pselect(nfds, read, write, except, timeout, mask);
  }
  bool timed_out = false;
  const int result = WaitOnDescriptors(
      timeout, mask, &timed_out, [&](const sigset_t* wait_mask) {
        return TheReal().pselect(nfds, read, write, except, nullptr, wait_mask);
      });
  if (timed_out) {
    for (fd_set* set : {read, write, except}) {
      if (set != nullptr) FD_ZERO(set);
    }
  }
  return result;
}

PTZ_EXPORT int select(int nfds, fd_set* read, fd_set* write, fd_set* except,
                      timeval* timeout) {
  if (g_passed_over)
    return TheReal().select(nfds, read, write, except, timeout);
  if (timeout == nullptr) {
    return WaitForever(
        [&] { return TheReal().select(nfds, read, write, except, nullptr); });
  }
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
      timeout->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  const timespec span{timeout->tv_sec, timeout->tv_usec * 1000L};
  if (nfds == 0 || (read == nullptr && write == nullptr && except == nullptr)) {
    timespec left{};
    const int result = nanosleep(&span, &left);
    // As Linux leaves it: the time not waited.
    timeout->tv_sec = left.tv_sec;
    timeout->tv_usec = left.tv_nsec / 1000;
    return result;
  }
  if (!OnTheClock(&span)) {
    return TheReal().select(nfds, read, write, except, timeout);
  }
  const std::int64_t deadline = After(ClockToWaitOn(), Ns(span));
  const int result = pselect(nfds, read, write, except, &span, nullptr);
  const timespec left = Left(ClockToWaitOn(), deadline);
  timeout->tv_sec = left.tv_sec;
  timeout->tv_usec = left.tv_nsec / 1000;
  return result;
}

PTZ_EXPORT int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout,
                     const sigset_t* mask) {
  if (timeout == nullptr) {
    return WaitForever(
        [&] { return TheReal().ppoll(fds, nfds, nullptr, mask); });
  }
  if (!OnTheClock(timeout)) return TheReal().ppoll(fds, nfds, timeout, mask);
  bool timed_out = false;
  return WaitOnDescriptors(
      timeout, mask, &timed_out, [&](const sigset_t* wait_mask) {
        return TheReal().ppoll(fds, nfds, nullptr, wait_mask);
      });
}

PTZ_EXPORT int poll(pollfd* fds, nfds_t nfds, int timeout_ms) {
  if (timeout_ms < 0) {
    return WaitForever([&] { return TheReal().poll(fds, nfds, timeout_ms); });
  }
  if (g_passed_over || timeout_ms == 0) {
    return TheReal().poll(fds, nfds, timeout_ms);
  }
  const timespec span =
      Timespec(static_cast<std::int64_t>(timeout_ms) * kNsPerMs);
  return ppoll(fds, nfds, &span, nullptr);
}

PTZ_EXPORT int epoll_pwait2(int epfd, epoll_event* events, int max,
                            const timespec* timeout, const sigset_t* mask) {
  if (timeout == nullptr) {
    return WaitForever(
        [&] { return TheReal().epoll_pwait(epfd, events, max, -1, mask); });
  }
  if (!OnTheClock(timeout)) {
    return TheReal().epoll_pwait2(epfd, events, max, timeout, mask);
  }
  bool timed_out = false;
  return WaitOnDescriptors(
      timeout, mask, &timed_out, [&](const sigset_t* wait_mask) {
        return TheReal().epoll_pwait(epfd, events, max, -1, wait_mask);
      });
}

PTZ_EXPORT int epoll_pwait(int epfd, epoll_event* events, int max,
                           int timeout_ms, const sigset_t* mask) {
  if (timeout_ms < 0) {
    return WaitForever([&] {
      return TheReal().epoll_pwait(epfd, events, max, timeout_ms, mask);
    });
  }
  if (g_passed_over || timeout_ms == 0) {
    return TheReal().epoll_pwait(epfd, events, max, timeout_ms, mask);
  }
  const timespec span =
      Timespec(static_cast<std::int64_t>(timeout_ms) * kNsPerMs);
  return epoll_pwait2(epfd, events, max, &span, mask);
}

PTZ_EXPORT int epoll_wait(int epfd, epoll_event* events, int max,
                          int timeout_ms) {
  return epoll_pwait(epfd, events, max, timeout_ms, nullptr);
}

// Timed waits on a program's own semaphore or lock: sliced, on the clock.
PTZ_EXPORT int sem_clockwait(sem_t* sem, clockid_t clock_id,
                             const timespec* at) {
  if (Simulated() == nullptr) return TheReal().sem_clockwait(sem, clock_id, at);
  const int result = SlicedUntil(clock_id, at, [&](const timespec& until) {
    return TheReal().sem_clockwait(sem, CLOCK_MONOTONIC, &until) == 0 ? 0
                                                                      : errno;
  });
  if (result == 0) return 0;
  errno = result;
  return -1;
}

PTZ_EXPORT int sem_timedwait(sem_t* sem, const timespec* at) {
  if (Simulated() == nullptr) return TheReal().sem_timedwait(sem, at);
  return sem_clockwait(sem, CLOCK_REALTIME, at);
}

// A condition variable's timed wait ends at its deadline on the clock, or
// at the same length of real time, whichever comes first: Python's
// interpreter lock is one, and its waiters must get their turn while
// another thread works, which on the run's clock (standing still
// meanwhile) they never would. A run that works for less real time than
// the wait meanwhile sees it end on the clock.
PTZ_EXPORT int pthread_cond_clockwait(pthread_cond_t* cond,
                                      pthread_mutex_t* mutex,
                                      clockid_t clock_id, const timespec* at) {
  ptz_sim::PublishedClock* simulated = Simulated();
  const int base = ptz_sim::BaseOf(clock_id);
  if (simulated == nullptr || base < 0 || !Valid(at)) {
    return TheReal().pthread_cond_clockwait(cond, mutex, clock_id, at);
  }
  const std::int64_t left =
      Ns(*at) - simulated->base_ns[base].load() - simulated->now_ns.load();
  timespec real_start{};
  TheReal().clock_gettime(CLOCK_MONOTONIC, &real_start);
  return SlicedUntil(
      clock_id, at,
      [&](const timespec& until) {
        return TheReal().pthread_cond_clockwait(cond, mutex, CLOCK_MONOTONIC,
                                                &until);
      },
      Ns(real_start) + (left > 0 ? left : 0));
}

PTZ_EXPORT int pthread_cond_timedwait(pthread_cond_t* cond,
                                      pthread_mutex_t* mutex,
                                      const timespec* at) {
  if (Simulated() == nullptr) {
    return TheReal().pthread_cond_timedwait(cond, mutex, at);
  }
  return pthread_cond_clockwait(cond, mutex, ClockOfDeadline(at), at);
}

PTZ_EXPORT int pthread_mutex_clocklock(pthread_mutex_t* mutex,
                                       clockid_t clock_id, const timespec* at) {
  if (Simulated() == nullptr) {
    return TheReal().pthread_mutex_clocklock(mutex, clock_id, at);
  }
  return SlicedUntil(clock_id, at, [&](const timespec& until) {
    return TheReal().pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &until);
  });
}

PTZ_EXPORT int pthread_mutex_timedlock(pthread_mutex_t* mutex,
                                       const timespec* at) {
  if (Simulated() == nullptr) {
    return TheReal().pthread_mutex_timedlock(mutex, at);
  }
  return pthread_mutex_clocklock(mutex, CLOCK_REALTIME, at);
}
