// A manual clock's time, shared with every process of a run through a small
// file each maps: the time library reads the time there, and a program's
// waits for time wait there, each in a slot of its own, until the
// simulator moves the clock on (sim/clock/clock_driver.h). The simulator
// writes the time; it reads the slots as what they are, claims from
// programs it checks against what the kernel says of them.
#ifndef SIM_CLOCK_PUBLISHED_CLOCK_H_
#define SIM_CLOCK_PUBLISHED_CLOCK_H_

#include <signal.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ptz_sim {

// A thread waiting for the clock to reach `deadline_ns`, or a process's
// timer, whose signal the simulator sends when the clock gets there.
struct ClockWaiter {
  // kFired: a timer that has gone off and is not set again, still its
  // process's until it sets or deletes it.
  enum State : std::int32_t { kFree, kClaimed, kWaiting, kWaking, kFired };
  // How the simulator ends it.
  enum Wake : std::int32_t {
    kByFutex,        // the move's futex wake
    kBySignal,       // ClockWakeSignal() to its thread (a wait on descriptors)
    kByKill,         // `signal` to its process (alarm, setitimer, timerfd)
    kByTimerSignal,  // `signal` queued as a POSIX timer's, with `value`, to
                     // its process or, with a tid, to that thread
  };
  std::atomic<std::int32_t> state;
  std::atomic<std::int32_t> wake;
  // Its thread: as its own PID namespace numbers it (for the signal), and
  // as /proc does (to tell whether it lives and waits). For a timer, its
  // process: tid 0 (or the thread a POSIX timer signals), and the process
  // as /proc numbers it.
  std::atomic<std::int32_t> pid;
  std::atomic<std::int32_t> tid;
  std::atomic<std::int32_t> proc_tid;
  std::atomic<std::int32_t> signal;
  std::atomic<std::int64_t> deadline_ns;
  // A timer's: every how long it goes off again (0: once), and what its
  // signal carries.
  std::atomic<std::int64_t> interval_ns;
  std::atomic<std::int64_t> value;
};

inline constexpr int kClockWaiters = 1024;

struct PublishedClock {
  // kPublishedClockMagic once the simulator has set the clock up, stored
  // after everything else (release) and read before it (acquire).
  std::atomic<std::uint64_t> magic;
  // Nanoseconds the clock has been moved on since the simulator started.
  std::atomic<std::int64_t> now_ns;
  // Futex words: bumped at each move of the clock, and as a waiter comes.
  std::atomic<std::uint32_t> moves;
  std::atomic<std::uint32_t> arrivals;
  // The simulator, as its PID namespace (the run's) numbers it: a waiter
  // whose simulator has gone waits for nothing.
  std::atomic<std::int32_t> simulator_pid;
  std::atomic<std::int32_t> unused;
  // What CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME and CLOCK_TAI read
  // when the simulator started: a run's clocks read these plus now_ns.
  std::atomic<std::int64_t> base_ns[4];
  ClockWaiter waiters[kClockWaiters];
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a clock shared between processes must be lock-free");

// "ptzclk3" as a number: what the file starts with once it is set up.
inline constexpr std::uint64_t kPublishedClockMagic = 0x33'6b'6c'63'7a'74'70;

// The signal that ends a wait on descriptors whose deadline has come: one
// of the real-time signals the C library leaves to programs, which the
// time library catches and the waits unblock.
inline int ClockWakeSignal() { return SIGRTMAX - 2; }
// The signal a process's timer descriptors go off by: the time library
// catches it and counts their expirations.
inline int TimerFdSignal() { return SIGRTMAX - 3; }

// Which of base_ns a clock adds now_ns to; -1 for one that does not tell
// the time (a process's or thread's CPU time).
int BaseOf(int clock_id);

// Creates `path`, which must not exist (a file or link another user put
// there is refused), for this user alone, maps it shared and writable, and
// marks it; now_ns is 0. nullptr, with why, when it cannot.
PublishedClock* CreatePublishedClock(const std::string& path,
                                     std::string* error);

// Makes a run's clock in memory named nowhere (a sealed memfd), set up as
// CreatePublishedClock() does; its descriptor, for sharing, in *fd.
PublishedClock* CreateSharedClock(int* fd, std::string* error);

// Sets up a new clock in `map`.
PublishedClock* SetUpPublishedClock(void* map);

// Maps a published clock, writable for its waiters' slots; nullptr (with
// why) when `path` (or descriptor `fd`, which stays open) is not one.
PublishedClock* OpenPublishedClock(const char* path, std::string* error);
PublishedClock* MapPublishedClock(int fd, const std::string& what,
                                  std::string* error);

// Maps the clock a simulator shares under abstract socket `name` (its
// run's); nullptr, with why, when none does, or another user's does.
PublishedClock* ReceiveSharedClock(const char* name, std::string* error);

// The clock of the run this process is in, as its environment names it:
// PTZ_SIM_CLOCK_SOCKET (ptz-sim run's), else PTZ_SIM_CLOCK_FILE (a
// simulator's --clock-file). nullptr with an empty *error when neither is
// set, with why when the one named is not a clock.
PublishedClock* OpenRunClock(std::string* error);

// The simulator's move of the clock to `now_ns`: every futex waiter wakes
// to look.
void PublishTime(PublishedClock* clock, std::int64_t now_ns);

// Futex calls on a word of the shared file (never private: other
// processes wait on it too). Wait returns when the word is no longer
// `seen`, on a wake, on a signal (false, errno EINTR) or after `timeout_ns`
// (-1: none).
bool FutexWait(std::atomic<std::uint32_t>* word, std::uint32_t seen,
               std::int64_t timeout_ns);
void FutexWakeAll(std::atomic<std::uint32_t>* word);

}  // namespace ptz_sim

#endif  // SIM_CLOCK_PUBLISHED_CLOCK_H_
