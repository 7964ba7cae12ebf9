// libptz-sim-time.so: simulated time for a dynamically linked program run
// against ptz-sim with a manual clock, by LD_PRELOAD. Its sleeps move the
// simulator's clock on instead of waiting; its clock reads include the time
// moved on, read from the clock the simulator publishes (the file named by
// PTZ_SIM_CLOCK_FILE), so every process of a run reads the same time. A
// sleep it cannot carry out ends the program with one line and status 125:
// it never waits for real and never returns as if time had passed.
//
// What it cannot reach: statically linked programs, programs that make
// their own system calls (Go), busy loops, and timed waits on something
// other than time (a socket, a pipe, a condition variable), which stay real.
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"
#include "sim/virtual_time/clock_step_export.h"

#define PTZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::int64_t kNsPerMs = 1000 * 1000;
constexpr std::int64_t kNsPerSecond = 1000 * kNsPerMs;

// The C library's own functions, behind ours.
struct Real {
  int (*clock_gettime)(clockid_t, timespec*);
  int (*gettimeofday)(timeval*, void*);
  int (*clock_nanosleep)(clockid_t, int, const timespec*, timespec*);
  int (*nanosleep)(const timespec*, timespec*);
  int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
  int (*poll)(pollfd*, nfds_t, int);
  int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
};

template <typename F>
void Load(F* f, const char* name) {
  *f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const Real& TheReal() {
  static const Real real = [] {
    Real r{};
    Load(&r.clock_gettime, "clock_gettime");
    Load(&r.gettimeofday, "gettimeofday");
    Load(&r.clock_nanosleep, "clock_nanosleep");
    Load(&r.nanosleep, "nanosleep");
    Load(&r.select, "select");
    Load(&r.poll, "poll");
    Load(&r.ppoll, "ppoll");
    return r;
  }();
  return real;
}

// Set while this library's own work (its HTTP exchange) runs on a thread:
// what that work reads and waits on is real.
thread_local bool g_inside = false;

// Set, at load, in a program that keeps its own time (a ptz-sim started
// inside a run, whose clock is its own): everything it does is real.
bool g_passed_over = false;

// Whether this call is the program's own, to carry out in simulated time.
bool Simulated() { return !g_inside && !g_passed_over; }

// The published clock, mapped once; nullptr (with why) when it cannot be.
struct Published {
  const ptz_sim::PublishedClock* clock = nullptr;
  std::string error;
};

const Published& ThePublished() {
  static const Published published = [] {
    Published p;
    const char* path = std::getenv("PTZ_SIM_CLOCK_FILE");
    if (path == nullptr || *path == '\0') {
      p.error =
          "PTZ_SIM_CLOCK_FILE is not set: run the program with ptz-sim run, "
          "or name the file given to ptz-sim --clock-file";
    } else {
      p.clock = ptz_sim::OpenPublishedClock(path, &p.error);
    }
    return p;
  }();
  return published;
}

std::int64_t MovedNs() {
  const ptz_sim::PublishedClock* clock = ThePublished().clock;
  return clock == nullptr ? 0 : clock->moved_ms.load() * kNsPerMs;
}

// Every clock that tells the time; a process's or thread's CPU time is
// not moved on by a sleep.
bool Shifted(clockid_t clock) {
  switch (clock) {
    case CLOCK_REALTIME:
    case CLOCK_MONOTONIC:
    case CLOCK_MONOTONIC_RAW:
    case CLOCK_REALTIME_COARSE:
    case CLOCK_MONOTONIC_COARSE:
    case CLOCK_BOOTTIME:
    case CLOCK_REALTIME_ALARM:
    case CLOCK_BOOTTIME_ALARM:
    case CLOCK_TAI:
      return true;
    default:
      return false;
  }
}

void AddNs(timespec* ts, std::int64_t ns) {
  const std::int64_t total = ts->tv_nsec + ns % kNsPerSecond;
  ts->tv_sec += static_cast<time_t>(ns / kNsPerSecond + total / kNsPerSecond);
  ts->tv_nsec = static_cast<long>(total % kNsPerSecond);
}

// Seconds and a part of one as nanoseconds, the longest (about 292 years)
// standing for any longer.
std::int64_t Ns(std::int64_t seconds, std::int64_t part_ns) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (seconds > (kMax - part_ns) / kNsPerSecond) return kMax;
  return seconds * kNsPerSecond + part_ns;
}

std::int64_t Ns(const timespec& ts) { return Ns(ts.tv_sec, ts.tv_nsec); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "ptz-sim time: %s\n", why.c_str());
  std::fflush(stderr);
  _exit(125);
}

// Loads libptz-sim-step.so from beside this library.
PtzSimStepClock LoadStepFunction() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&Die), &self) == 0 ||
      self.dli_fname == nullptr) {
    Die("cannot tell where the time library is");
  }
  std::string path = self.dli_fname;
  path = path.substr(0, path.rfind('/') + 1) + kPtzSimStepLibrary;
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) Die(std::string("cannot load ") + dlerror());
  auto found =
      reinterpret_cast<PtzSimStepClock>(dlsym(library, "ptz_sim_step_clock"));
  if (found == nullptr) Die(path + " is not the time library's own");
  return found;
}

// The HTTP side, loaded from beside this library at the first sleep. A
// fork() waits until a load under way is done (g_loading, taken by the
// fork's prepare handler): a child forked mid-load would inherit the
// loader's half-done state and fail to load it again.
std::atomic<PtzSimStepClock> g_step{nullptr};
pthread_mutex_t g_loading = PTHREAD_MUTEX_INITIALIZER;

PtzSimStepClock StepFunction() {
  if (PtzSimStepClock step = g_step.load(std::memory_order_acquire)) {
    return step;
  }
  pthread_mutex_lock(&g_loading);
  PtzSimStepClock found = g_step.load(std::memory_order_acquire);
  if (found == nullptr) {
    found = LoadStepFunction();
    g_step.store(found, std::memory_order_release);
  }
  pthread_mutex_unlock(&g_loading);
  return found;
}

// A sleep the clock cannot take, past its hundred years: it waits, as a
// sleep that long would, until the run ends it.
[[noreturn]] void SleepPastTheClock() {
  std::fprintf(stderr,
               "ptz-sim time: a sleep past the clock's hundred years waits "
               "until the run ends\n");
  for (;;) pause();
}

// Moves the simulator's clock on by `ns`, to the nearest millisecond (it
// moves in milliseconds); what rounding left short, under half a
// millisecond, passes for real, so a sleep is never shorter than asked.
// A sleep to a deadline moves it on to the next whole millisecond instead:
// the deadline was reckoned a moment of real time ago, which a busy machine
// can make more than half a millisecond, and the clock must reach it.
void SimSleep(std::int64_t ns, bool to_deadline = false) {
  if (ns <= 0) return;
  if (ThePublished().clock == nullptr) Die(ThePublished().error);
  const std::int64_t rounding = to_deadline ? kNsPerMs - 1 : kNsPerMs / 2;
  const std::int64_t whole_ms =
      ns / kNsPerMs + (ns % kNsPerMs + rounding) / kNsPerMs;
  if (whole_ms >
      ptz_sim::SimClock::kMaxMillis - ThePublished().clock->moved_ms.load()) {
    SleepPastTheClock();
  }
  g_inside = true;
  const PtzSimStepClock step_clock = StepFunction();
  for (std::int64_t ms = whole_ms; ms > 0;) {
    const std::int64_t step = std::min(ms, ptz_sim::SimClock::kMaxStepMs);
    char error[512];
    if (step_clock(step, error, sizeof error) == 0) Die(error);
    ms -= step;
  }
  const std::int64_t rest = ns % kNsPerMs;
  if (!to_deadline && rest != 0 && rest < kNsPerMs / 2) {
    const timespec wait{0, static_cast<long>(rest)};
    TheReal().nanosleep(&wait, nullptr);
  }
  g_inside = false;
}

bool Valid(const timespec* ts) {
  return ts != nullptr && ts->tv_nsec >= 0 && ts->tv_nsec < kNsPerSecond &&
         ts->tv_sec >= 0;
}

// At load, before the program's threads: the C library's functions and
// the published clock are looked up here, so no first use on one thread
// holds a lock that a fork() on another would leave held in the child.
__attribute__((constructor)) void Load() {
  // ptz-sim marks itself: a simulator started inside a run keeps its own
  // clock, and must not move the run's.
  g_passed_over = dlsym(RTLD_DEFAULT, "ptz_sim_keeps_its_own_time") != nullptr;
  TheReal();
  if (!g_passed_over) ThePublished();
  pthread_atfork([] { pthread_mutex_lock(&g_loading); },
                 [] { pthread_mutex_unlock(&g_loading); },
                 [] { pthread_mutex_unlock(&g_loading); });
}

}  // namespace

PTZ_EXPORT int clock_gettime(clockid_t clock, timespec* ts) noexcept {
  const int result = TheReal().clock_gettime(clock, ts);
  if (result == 0 && Simulated() && Shifted(clock)) AddNs(ts, MovedNs());
  return result;
}

PTZ_EXPORT int gettimeofday(timeval* tv, void* tz) noexcept {
  const int result = TheReal().gettimeofday(tv, tz);
  // A null tv asks for the time zone alone, though the C library declares
  // it never null: read through a volatile so the check is not dropped.
  timeval* volatile asked = tv;
  if (result == 0 && asked != nullptr && Simulated()) {
    timespec ts{tv->tv_sec, tv->tv_usec * 1000L};
    AddNs(&ts, MovedNs());
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
  }
  return result;
}

PTZ_EXPORT time_t time(time_t* out) noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

PTZ_EXPORT int clock_nanosleep(clockid_t clock, int flags,
                               const timespec* request, timespec* remain) {
  if (!Simulated() || !Shifted(clock)) {
    return TheReal().clock_nanosleep(clock, flags, request, remain);
  }
  if (!Valid(request)) return EINVAL;
  std::int64_t ns = Ns(*request);
  const bool to_deadline = (flags & TIMER_ABSTIME) != 0;
  if (to_deadline) {
    timespec now{};
    clock_gettime(clock, &now);
    ns -= Ns(now);
  }
  SimSleep(ns, to_deadline);
  if (remain != nullptr && (flags & TIMER_ABSTIME) == 0) *remain = {0, 0};
  return 0;
}

PTZ_EXPORT int nanosleep(const timespec* request, timespec* remain) {
  if (!Simulated()) return TheReal().nanosleep(request, remain);
  if (!Valid(request)) {
    errno = EINVAL;
    return -1;
  }
  SimSleep(Ns(*request));
  if (remain != nullptr) *remain = {0, 0};
  return 0;
}

PTZ_EXPORT int usleep(useconds_t us) {
  if (!Simulated()) {
    const timespec span{static_cast<time_t>(us / 1000000),
                        static_cast<long>(us % 1000000) * 1000L};
    return TheReal().nanosleep(&span, nullptr);
  }
  SimSleep(static_cast<std::int64_t>(us) * 1000);
  return 0;
}

PTZ_EXPORT unsigned int sleep(unsigned int seconds) {
  if (!Simulated()) {
    timespec span{static_cast<time_t>(seconds), 0};
    return TheReal().nanosleep(&span, &span) == 0
               ? 0
               : static_cast<unsigned int>(span.tv_sec);
  }
  SimSleep(static_cast<std::int64_t>(seconds) * kNsPerSecond);
  return 0;
}

// With no descriptor to watch, these are sleeps; with one, they wait for
// it, and stay real.
PTZ_EXPORT int select(int nfds, fd_set* read, fd_set* write, fd_set* except,
                      timeval* timeout) {
  const bool no_fds =
      nfds == 0 || (read == nullptr && write == nullptr && except == nullptr);
  if (!Simulated() || !no_fds || timeout == nullptr) {
    return TheReal().select(nfds, read, write, except, timeout);
  }
  if (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
      timeout->tv_usec >= 1000000) {
    errno = EINVAL;
    return -1;
  }
  SimSleep(Ns(timeout->tv_sec, timeout->tv_usec * 1000L));
  *timeout = {0, 0};  // as Linux leaves it: the time not slept
  return 0;
}

PTZ_EXPORT int poll(pollfd* fds, nfds_t nfds, int timeout_ms) {
  if (!Simulated() || nfds != 0 || timeout_ms < 0) {
    return TheReal().poll(fds, nfds, timeout_ms);
  }
  SimSleep(static_cast<std::int64_t>(timeout_ms) * kNsPerMs);
  return 0;
}

PTZ_EXPORT int ppoll(pollfd* fds, nfds_t nfds, const timespec* timeout,
                     const sigset_t* mask) {
  if (!Simulated() || nfds != 0 || timeout == nullptr) {
    return TheReal().ppoll(fds, nfds, timeout, mask);
  }
  if (!Valid(timeout)) {
    errno = EINVAL;
    return -1;
  }
  SimSleep(Ns(*timeout));
  return 0;
}
