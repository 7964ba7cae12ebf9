// libptz-sim-time.so's waits on descriptors (select, poll, epoll and their
// signal-mask forms): with a timeout, a wait whose timeout counts on the
// run's clock, woken when the clock gets there; with none, the C library's
// own wait, waited again when a timer descriptor's signal cut it short.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>

#include "sim/clock/published_clock.h"
#include "sim/virtual_time/clock_wait.h"
#include "sim/virtual_time/time_preload.h"

#define PTZ_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using ptz_sim::preload::After;
using ptz_sim::preload::ClockToWaitOn;
using ptz_sim::preload::kClockEndNs;
using ptz_sim::preload::kNsPerMs;
using ptz_sim::preload::Left;
using ptz_sim::preload::NoWaitingPlace;
using ptz_sim::preload::Ns;
using ptz_sim::preload::Timespec;
using ptz_sim::preload::Valid;

// The C library's own waits, behind ours.
struct Real {
  int (*select)(int, fd_set*, fd_set*, fd_set*, timeval*);
  int (*pselect)(int, fd_set*, fd_set*, fd_set*, const timespec*,
                 const sigset_t*);
  int (*poll)(pollfd*, nfds_t, int);
  int (*ppoll)(pollfd*, nfds_t, const timespec*, const sigset_t*);
  int (*epoll_wait)(int, epoll_event*, int, int);
  int (*epoll_pwait)(int, epoll_event*, int, int, const sigset_t*);
  int (*epoll_pwait2)(int, epoll_event*, int, const timespec*, const sigset_t*);
};

const Real& TheReal() {
  static const Real real = [] {
    using ptz_sim::preload::Load;
    Real r{};
    Load(&r.select, "select");
    Load(&r.pselect, "pselect");
    Load(&r.poll, "poll");
    Load(&r.ppoll, "ppoll");
    Load(&r.epoll_wait, "epoll_wait");
    Load(&r.epoll_pwait, "epoll_pwait");
    Load(&r.epoll_pwait2, "epoll_pwait2");
    return r;
  }();
  return real;
}

// Whether a wait on descriptors with `timeout` waits on the clock: not in
// a program that keeps its own time, nor with no timeout (forever) or a
// zero one (a look).
bool OnTheClock(const timespec* timeout) {
  return !ptz_sim::preload::PassedOver() && timeout != nullptr &&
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
    NoWaitingPlace();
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

void LoadDescriptorWaits() { TheReal(); }

}  // namespace ptz_sim::preload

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
  if (ptz_sim::preload::PassedOver())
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
  if (ptz_sim::preload::PassedOver() || timeout_ms == 0) {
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
  if (ptz_sim::preload::PassedOver() || timeout_ms == 0) {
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
