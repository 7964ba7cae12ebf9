#include "sim/clock/run_looker.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

namespace ptz_sim {

// A small /proc file's text; empty when it cannot be read.
std::string ReadSmallFile(const std::string& path) {
  std::string text;
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return text;
  char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    text.append(buffer, n);
    if (text.size() > 64 * 1024) break;
  }
  std::fclose(file);
  return text;
}

namespace {

// The fields of a stat line after "(comm)", whose name may hold anything.
std::string AfterComm(const std::string& stat) {
  const std::size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 > stat.size()
             ? std::string()
             : stat.substr(close + 2);
}

std::vector<int> ListTasks(int pid) {
  std::vector<int> tids;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (dir == nullptr) return tids;
  while (const dirent* entry = readdir(dir)) {
    const int tid = std::atoi(entry->d_name);
    if (tid > 0) tids.push_back(tid);
  }
  closedir(dir);
  return tids;
}

// Dead (X) is not waiting: a thread is X from its exit until it is gone,
// and only then is its parent told that the last thread of a process has
// ended; a zombie (Z) has told it.
bool Waiting(char state) {
  return state == 'S' || state == 'T' || state == 't' || state == 'Z' ||
         state == 'I';
}

}  // namespace

RunLooker::~RunLooker() {
  while (!files_.empty()) Forget(files_.begin()->first);
}

void RunLooker::Forget(int tid) {
  const auto it = files_.find(tid);
  if (it == files_.end()) return;
  for (int fd : {it->second.stat, it->second.schedstat, it->second.children,
                 it->second.wchan}) {
    if (fd >= 0) close(fd);
  }
  files_.erase(it);
}

RunLooker::Files* RunLooker::FilesOf(int pid, int tid) {
  const auto it = files_.find(tid);
  if (it != files_.end()) return &it->second;
  const std::string base =
      "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/";
  Files files;
  files.stat = open((base + "stat").c_str(), O_RDONLY | O_CLOEXEC);
  files.schedstat = open((base + "schedstat").c_str(), O_RDONLY | O_CLOEXEC);
  // The simulator's own threads have only their state and run time read.
  if (pid != own_pid_) {
    files.children = open((base + "children").c_str(), O_RDONLY | O_CLOEXEC);
    files.wchan = open((base + "wchan").c_str(), O_RDONLY | O_CLOEXEC);
  }
  Files* kept = &files_.emplace(tid, files).first->second;
  if (files.stat < 0 || files.schedstat < 0) {
    Forget(tid);
    return nullptr;
  }
  return kept;
}

namespace {

// What an open /proc file says now; empty when its thread is gone.
std::string ReadNow(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buffer[4096];
  const ssize_t n = pread(fd, buffer, sizeof buffer, 0);
  if (n > 0) text.assign(buffer, static_cast<std::size_t>(n));
  return text;
}

}  // namespace

const std::vector<int>& RunLooker::TasksOf(int pid) {
  Tasks& tasks = tasks_[pid];
  // Listed again only when the count of its threads has changed (or one
  // of those listed has gone): a listing costs more than the whole look.
  long count = -1;
  if (Files* leader = FilesOf(pid, pid)) {
    const std::string stat = AfterComm(ReadNow(leader->stat));
    // After the state, the 17th field is the count of threads.
    const char* p = stat.c_str();
    for (int field = 0; field < 17 && *p != '\0'; ++field) {
      p = std::strchr(p, ' ');
      if (p == nullptr) break;
      ++p;
    }
    if (p != nullptr && *p != '\0') count = std::strtol(p, nullptr, 10);
    // Two fields on, when it began, in clock ticks.
    for (int field = 0; field < 2 && p != nullptr && *p != '\0'; ++field) {
      p = std::strchr(p, ' ');
      if (p != nullptr) ++p;
    }
    if (p != nullptr && *p != '\0') {
      tasks.started_ticks = std::strtoll(p, nullptr, 10);
    }
  }
  if (count < 0 || count != tasks.count) {
    tasks.tids = ListTasks(pid);
    tasks.count = count;
  }
  return tasks.tids;
}

bool RunLooker::Look(std::vector<ThreadLook>* threads) {
  threads->clear();
  timespec since_boot{};
  clock_gettime(CLOCK_BOOTTIME, &since_boot);
  static const long ticks_per_second = sysconf(_SC_CLK_TCK);
  const long long now_ticks =
      since_boot.tv_sec * ticks_per_second +
      since_boot.tv_nsec / (1000000000L / ticks_per_second);
  const long long young_ticks = kYoungNs / (1000000000L / ticks_per_second);
  for (auto& [tid, files] : files_) files.seen = false;
  std::vector<int> pids{root_};
  std::set<int> seen{root_};
  for (std::size_t i = 0; i < pids.size(); ++i) {
    const int pid = pids[i];
    const std::vector<int> tids = TasksOf(pid);
    if (tids.empty() && pid == root_) return false;
    for (int tid : tids) {
      Files* files = FilesOf(pid, tid);
      if (files == nullptr) {  // gone: list its process again next time
        tasks_[pid].count = -1;
        continue;
      }
      files->seen = true;
      // Its children first: a thread that ends meanwhile has none. (The
      // simulator's threads have no files for them: read as empty.)
      const std::string children = ReadNow(files->children);
      for (const char* p = children.c_str(); *p != '\0';) {
        char* end = nullptr;
        const long child = std::strtol(p, &end, 10);
        if (end == p) break;
        if (child > 0 && seen.insert(static_cast<int>(child)).second) {
          pids.push_back(static_cast<int>(child));
        }
        p = end;
      }
      if (tid == skip_tid_) continue;
      const std::string stat = AfterComm(ReadNow(files->stat));
      if (stat.empty()) continue;  // gone
      ThreadLook look;
      look.tid = tid;
      look.state = stat[0];
      look.pid = pid;
      const long long started = tasks_[pid].started_ticks;
      look.young = started >= 0 && now_ticks - started <= young_ticks;
      threads->push_back(look);
      // A thread not waiting settles the look: the rest can wait.
      if (!Waiting(look.state)) return true;
      threads->back().ran_ns =
          std::strtoull(ReadNow(files->schedstat).c_str(), nullptr, 10);
      // Where it sleeps in the kernel, which any process of its user may
      // read (its system call needs the right to trace it).
      threads->back().sleeping_for_real =
          look.state == 'S' &&
          ReadNow(files->wchan).find("nanosleep") != std::string::npos;
      if (threads->back().sleeping_for_real) return true;
    }
  }
  for (auto it = files_.begin(); it != files_.end();) {
    const int tid = it->first;
    const bool seen_now = it->second.seen;
    ++it;
    if (!seen_now) Forget(tid);
  }
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    it = seen.count(it->first) != 0 ? std::next(it) : tasks_.erase(it);
  }
  std::sort(
      threads->begin(), threads->end(),
      [](const ThreadLook& a, const ThreadLook& b) { return a.tid < b.tid; });
  return true;
}

bool AllWait(const std::vector<ThreadLook>& look) {
  return std::all_of(look.begin(), look.end(), [](const ThreadLook& t) {
    return Waiting(t.state) && !t.sleeping_for_real;
  });
}

bool WaitsThroughout(const std::vector<ThreadLook>& first,
                     const std::vector<ThreadLook>& second) {
  return AllWait(first) && first == second;
}

bool InARealTimedWait(int tid) {
  // "NR ARGS...": a futex wait whose fourth argument, the timeout, is set.
  // Only its own user may read it; unreadable, it says nothing.
  const std::string call =
      ReadSmallFile("/proc/" + std::to_string(tid) + "/syscall");
  char* end = nullptr;
  if (std::strtol(call.c_str(), &end, 10) != SYS_futex) return false;
  unsigned long long args[4] = {};
  for (unsigned long long& arg : args) arg = std::strtoull(end, &end, 16);
  return args[3] != 0;
}

std::vector<int> YoungStrangers(const std::vector<ThreadLook>& look,
                                const std::vector<int>& in_slots) {
  std::set<int> known;  // processes with a thread waiting in a slot
  for (const ThreadLook& t : look) {
    if (std::find(in_slots.begin(), in_slots.end(), t.tid) != in_slots.end()) {
      known.insert(t.pid);
    }
  }
  std::set<int> strangers;
  for (const ThreadLook& t : look) {
    // The runner, its first process and the simulator are ptz-sim's own.
    if (t.young && t.state != 'Z' && known.count(t.pid) == 0 &&
        strangers.count(t.pid) == 0 &&
        ReadSmallFile("/proc/" + std::to_string(t.pid) + "/comm") !=
            "ptz-sim\n") {
      strangers.insert(t.pid);
    }
  }
  return std::vector<int>(strangers.begin(), strangers.end());
}

int ProcPid() {
  char link[32] = {};
  return readlink("/proc/self", link, sizeof link - 1) > 0 ? std::atoi(link)
                                                           : 0;
}

int ProcParentOf(int pid) {
  const std::string stat =
      AfterComm(ReadSmallFile("/proc/" + std::to_string(pid) + "/stat"));
  // "S PPID ...": the state, then the parent.
  return stat.size() > 2 ? std::atoi(stat.c_str() + 2) : 0;
}

int ProcThreadId() {
  char link[64] = {};
  if (readlink("/proc/thread-self", link, sizeof link - 1) <= 0) return 0;
  const char* task = std::strstr(link, "/task/");
  return task != nullptr ? std::atoi(task + 6) : 0;
}

bool StallWatch::Saw(std::int64_t now_ns, int stall) {
  if (stall != stall_) {
    stall_ = stall;
    since_ns_ = now_ns;
    said_ = false;
    return false;
  }
  if (stall == kNoStall || said_ || now_ns - since_ns_ < after_ns_) {
    return false;
  }
  said_ = true;
  return true;
}

}  // namespace ptz_sim
