// How a run looks to the clock: every thread of its processes as /proc
// shows them, looked at again and again, and what the looks say (whether
// every thread waits, a program the clock does not know of, a stall that
// goes on in real time).
#ifndef SIM_CLOCK_RUN_LOOKER_H_
#define SIM_CLOCK_RUN_LOOKER_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ptz_sim {

// A small /proc file's text; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path);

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

}  // namespace ptz_sim

#endif  // SIM_CLOCK_RUN_LOOKER_H_
