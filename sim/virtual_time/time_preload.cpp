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
// Its timers are in timer_preload.cpp, its waits on descriptors in
// descriptor_waits.cpp. What it cannot reach: statically linked programs,
// programs that make their own system calls (Go) and busy loops; a
// condition variable's timed wait stays real.
#include "sim/virtual_time/time_preload.h"

#include <dlfcn.h>
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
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

using ptz_sim::preload::kClockEndNs;
using ptz_sim::preload::kNsPerMs;
using ptz_sim::preload::kNsPerSecond;
using ptz_sim::preload::Load;
using ptz_sim::preload::Ns;
using ptz_sim::preload::Timespec;
using ptz_sim::preload::Valid;

// The C library's own functions, behind ours.
struct Real {
  int (*clock_gettime)(clockid_t, timespec*);
  int (*gettimeofday)(timeval*, void*);
  int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
  int (*nanosleep)(const timespec*, timespec*);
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

// Ends the program: the clock has no place left for a waiting thread.
[[noreturn]] void NoWaitingPlace() {
  Die("every one of the clock's " + std::to_string(ptz_sim::kClockWaiters) +
      " places for a waiting thread is taken");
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
  NoWaitingPlace();
}

// What is left of a wait to `deadline_ns`, for a sleep a signal cut short.
timespec Left(ptz_sim::PublishedClock* clock, std::int64_t deadline_ns) {
  const std::int64_t left = deadline_ns - clock->now_ns.load();
  return Timespec(left > 0 ? left : 0);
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
    NoWaitingPlace();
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
  ptz_sim::preload::LoadDescriptorWaits();
  if (g_passed_over) return;
  if (ThePublished().clock == nullptr) return;
  ptz_sim::CatchClockWakes();
  ptz_sim::preload::SetUpTimers(ThePublished().clock);
}

}  // namespace

namespace ptz_sim::preload {

PublishedClock* Simulated() { return ::Simulated(); }
bool PassedOver() { return g_passed_over; }
PublishedClock* ClockToWaitOn() { return ::ClockToWaitOn(); }
void Die(const std::string& why) { ::Die(why); }
void NoWaitingPlace() { ::NoWaitingPlace(); }
std::int64_t After(PublishedClock* clock, std::int64_t ns) {
  return ::After(clock, ns);
}
timespec Left(PublishedClock* clock, std::int64_t deadline_ns) {
  return ::Left(clock, deadline_ns);
}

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
