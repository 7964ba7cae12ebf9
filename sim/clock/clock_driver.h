// Moves a run's manual clock as a discrete-event clock: only when every
// thread of every process of the run waits and no call is in the
// simulator's hands, and then to the earliest deadline pending (a
// program's sleep or timed wait in the published clock's slots, or one of
// the simulator's own, such as a held call's end), waking whoever it has
// come for. A sleep never moves the clock by itself, so two processes
// sleeping side by side share the time they sleep, as on the device.
//
// "Waits" is the kernel's word, not the programs': two looks at every
// thread of the run (its /proc state and the time it has run), a moment
// apart, each sleeping or dead in both and none having run in between.
#ifndef SIM_CLOCK_CLOCK_DRIVER_H_
#define SIM_CLOCK_CLOCK_DRIVER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "sim/base/mutex.h"
#include "sim/clock/published_clock.h"
#include "sim/clock/sim_clock.h"

namespace ptz_sim {

// One thread of the run as /proc shows it.
struct ThreadLook {
  int tid = 0;  // as /proc numbers it
  char state = '?';
  std::uint64_t ran_ns = 0;  // time it has spent on a CPU
  // Asleep in the kernel's own sleep: a program the time library is not in
  // (a static one, or one run without it) sleeping for real, which ends by
  // itself in real time, unlike a wait for something of the run's.
  bool sleeping_for_real = false;
  // Its process, and whether that began moments ago (kYoungNs).
  int pid = 0;
  bool young = false;
  bool operator==(const ThreadLook& other) const {
    return tid == other.tid && state == other.state && ran_ns == other.ran_ns &&
           sleeping_for_real == other.sleeping_for_real;
  }
};

// Looks at every thread of `root` and of its descendants but `skip_tid`,
// again and again: the files of /proc it reads stay open between looks,
// which makes a look a few reads.
class RunLooker {
 public:
  // `own_pid`: the simulator's process (as /proc numbers it), whose
  // threads start no process and never sleep for real: only their state
  // and run time are read.
  RunLooker(int root, int skip_tid, int own_pid = 0)
      : root_(root), skip_tid_(skip_tid), own_pid_(own_pid) {}
  ~RunLooker();
  RunLooker(const RunLooker&) = delete;
  RunLooker& operator=(const RunLooker&) = delete;

  // By tid; false when /proc cannot be read for `root`. A look ends at the
  // first thread that does not wait (AllWait() then says so).
  bool Look(std::vector<ThreadLook>* threads);

 private:
  struct Files {
    int stat = -1;
    int schedstat = -1;
    int children = -1;
    int wchan = -1;
    bool seen = false;
  };
  // A thread's files, opened at its first look; nullptr when it is gone.
  Files* FilesOf(int pid, int tid);
  void Forget(int tid);

  // A process's threads as last listed, and how many its stat counted.
  struct Tasks {
    long count = -1;
    std::vector<int> tids;
    long long started_ticks = -1;  // since the machine started
  };
  const std::vector<int>& TasksOf(int pid);

  const int root_;
  const int skip_tid_;
  const int own_pid_;
  std::map<int, Files> files_;
  std::map<int, Tasks> tasks_;
};

// Whether each thread of a look waits: sleeping (S, but not for real),
// stopped (T, t) or a zombie (Z). Running (R), uninterruptible (D), dead
// but not yet gone (X) and sleeping for real are not waiting.
bool AllWait(const std::vector<ThreadLook>& look);

// Whether two looks a moment apart show a run that waits: the same
// threads, all waiting in both, none having run in between.
bool WaitsThroughout(const std::vector<ThreadLook>& first,
                     const std::vector<ThreadLook>& second);

// How young a process is that a look holds as just begun: a program the
// time library is not in (ptzctl) can wait a moment in real time as it
// starts, all its threads asleep, before it goes on by itself.
inline constexpr std::int64_t kYoungNs = 100 * 1000 * 1000;

// The young processes of a look (by pid, sorted) none of whose threads
// waits in a slot (`in_slots`, by tid), and which are not ptz-sim's own:
// programs whose waits the clock does not know. While there is one, a
// thread of it in a real timed wait means the run works, and otherwise the
// run is looked at again a while later before the clock moves.
std::vector<int> YoungStrangers(const std::vector<ThreadLook>& look,
                                const std::vector<int>& in_slots);

// Whether thread `tid` (as /proc numbers it) sleeps in a futex wait with a
// timeout: a wait that ends by itself in real time.
bool InARealTimedWait(int tid);

// The pid /proc gives this process (which may be another PID namespace's
// number than getpid()), its parent's, and this thread's; 0 when unknown.
int ProcPid();
int ProcParentOf(int pid);
int ProcThreadId();

// When a run stands still in real time: the same stall seen look after
// look for `after_ns`, said once, and again only after it has changed:
// kSomeoneWorks while time is due, kEveryoneWaits when nothing is due.
class StallWatch {
 public:
  static constexpr int kNoStall = 0;
  static constexpr int kSomeoneWorks = 1;
  static constexpr int kEveryoneWaits = 2;
  explicit StallWatch(std::int64_t after_ns) : after_ns_(after_ns) {}
  // A look at real time `now_ns` that found `stall`: true once it is time
  // to say so.
  bool Saw(std::int64_t now_ns, int stall);

 private:
  const std::int64_t after_ns_;
  int stall_ = kNoStall;
  std::int64_t since_ns_ = 0;
  bool said_ = false;
};

// How long a run stands still in real time before the driver says why.
inline constexpr std::int64_t kStallNs = 3LL * 1000 * 1000 * 1000;

class ClockDriver {
 public:
  // Drives `clock` (manual, published in `published`) for the run of
  // `root`'s descendants; `say` takes a line on why the run stands still
  // (by default, to stderr).
  ClockDriver(SimClock& clock, PublishedClock* published, int root,
              std::function<void(const std::string&)> say = nullptr);
  ~ClockDriver();
  ClockDriver(const ClockDriver&) = delete;
  ClockDriver& operator=(const ClockDriver&) = delete;

  void Start();
  void Stop();

  // A call in the simulator's hands: the clock waits until it is done.
  void CallBegins() { in_hand_.fetch_add(1); }
  void CallEnds() { in_hand_.fetch_sub(1); }
  // Work of the simulator's own that a run's process waits for in the
  // kernel (the clock being handed out): the clock waits while `busy`
  // says so. Before Start().
  void HoldWhile(std::function<bool()> busy) { busy_ = std::move(busy); }

  // When a deadline of ours runs against the run's processes seeing the
  // time: before (what they must find done at it, as the service back),
  // or after (what reaches them, as an answer: they read its time).
  enum class Seen { kNotYet, kAlready };
  // Runs `fire` (on the driver's thread) once the clock has reached
  // `at_ns`; Cancel() before then keeps it from running. Ids are never 0.
  std::uint64_t At(std::int64_t at_ns, std::function<void()> fire,
                   Seen seen = Seen::kNotYet);
  // True when `id` was pending and now never runs.
  bool Cancel(std::uint64_t id);

 private:
  void Run();
  // The earliest deadline of a live waiter of `look`, or of our own;
  // false when none is pending. Frees the slots of threads that are gone.
  bool Earliest(const std::vector<ThreadLook>& look, std::int64_t* at_ns);
  // The threads, by /proc's tid, waiting in a slot.
  std::vector<int> InSlots() const;
  // Runs our own deadlines that the clock has reached: all of them, or
  // those due before the run's processes see the time.
  void FireTimers(bool unseen_only = false);
  // Wakes the waits on descriptors whose deadline the clock has reached.
  void WakeSignalled();
  bool AnyPending();
  // Whether something in the simulator's hands keeps the clock still.
  bool Held() const { return in_hand_.load() > 0 || (busy_ && busy_()); }
  // The earliest deadline pending, as far as the slots say.
  std::int64_t NextDue();
  // Says, once it has lasted, that `tid`'s process works while time is
  // due, or (tid 0) that every process waits and nothing is.
  void WatchStall(int tid, const std::vector<ThreadLook>& look);
  void NoStall();

  SimClock& clock_;
  PublishedClock* const published_;
  const int root_;
  const std::function<void(const std::string&)> say_;
  StallWatch stall_{kStallNs};
  // While someone works: how many looks found each process working.
  std::map<int, int> working_;
  std::atomic<int> in_hand_{0};
  std::function<bool()> busy_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  Mutex mutex_;
  std::uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  struct Timer {
    std::function<void()> fire;
    Seen seen;
  };
  // By deadline, then id.
  std::map<std::pair<std::int64_t, std::uint64_t>, Timer> timers_
      ABSL_GUARDED_BY(mutex_);
  std::map<std::uint64_t, std::int64_t> timer_at_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace ptz_sim

#endif  // SIM_CLOCK_CLOCK_DRIVER_H_
