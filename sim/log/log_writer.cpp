#include "sim/log/log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <thread>
#include <utility>

#include "sim/base/descriptor.h"
#include "sim/base/mutex.h"

namespace ptz_sim {

struct LogWriter::State {
  struct Entry {
    std::string line;
    std::uint64_t dropped_before = 0;  // lines dropped just before this one
  };

  State(int fd, std::string name, LogFormat format, std::size_t capacity,
        std::size_t capacity_bytes)
      : fd(fd),
        name(std::move(name)),
        format(format),
        capacity(capacity),
        capacity_bytes(capacity_bytes) {}

  void Run();

  const int fd;
  const std::string name;
  const LogFormat format;
  const std::size_t capacity;
  const std::size_t capacity_bytes;
  Mutex mutex;
  CondVar changed;
  std::deque<Entry> queue ABSL_GUARDED_BY(mutex);
  std::size_t bytes ABSL_GUARDED_BY(mutex) = 0;  // of the lines queued
  // Not yet attached to a queued line.
  std::uint64_t dropped_pending ABSL_GUARDED_BY(mutex) = 0;
  bool busy ABSL_GUARDED_BY(mutex) = false;  // a line is being written
  // The descriptor failed: abandoned.
  bool failed ABSL_GUARDED_BY(mutex) = false;
  bool stopping ABSL_GUARDED_BY(mutex) = false;
};

void LogWriter::State::Run() {
  MutexLock lock(&mutex);
  for (;;) {
    while (queue.empty() && dropped_pending == 0 && !stopping) {
      changed.Wait(&mutex);
    }
    if (queue.empty()) {
      if (dropped_pending == 0) break;  // stopping, and all is said
      // Caught up after dropping lines: say so now, not with the next line.
      queue.push_back({"", dropped_pending});
      dropped_pending = 0;
    }
    Entry entry = std::move(queue.front());
    queue.pop_front();
    bytes -= entry.line.size();
    busy = true;
    lock.Unlock();
    std::string text = std::move(entry.line);
    if (entry.dropped_before > 0) {
      text.insert(0, DroppedLine(format, entry.dropped_before));
    }
    const bool written = WriteAll(fd, text);
    const int error = errno;
    lock.Lock();
    busy = false;
    if (!written) {
      failed = true;
      queue.clear();
      bytes = 0;
      lock.Unlock();
      SayOnStderr("ptz-sim: the log on " + name + " failed (" +
                  std::strerror(error) +
                  "); no more log lines are written, the service goes on");
      lock.Lock();
    }
    changed.SignalAll();
    if (failed) break;
  }
  changed.SignalAll();
}

LogWriter::LogWriter(int fd, std::string name, LogFormat format,
                     std::size_t capacity, std::size_t capacity_bytes)
    : state_(std::make_shared<State>(fd, std::move(name), format, capacity,
                                     capacity_bytes)) {
  std::thread([state = state_] { state->Run(); }).detach();
}

LogWriter::~LogWriter() { Stop(std::chrono::seconds(1)); }

void LogWriter::Write(std::string line) {
  State& state = *state_;
  {
    MutexLock lock(&state.mutex);
    if (state.failed || state.stopping) return;
    if (state.queue.size() >= state.capacity ||
        state.bytes + line.size() > state.capacity_bytes) {
      ++state.dropped_pending;
      return;
    }
    state.bytes += line.size();
    state.queue.push_back({std::move(line), state.dropped_pending});
    state.dropped_pending = 0;
  }
  state.changed.SignalAll();
}

void LogWriter::Stop(std::chrono::milliseconds grace) {
  State& state = *state_;
  MutexLock lock(&state.mutex);
  if (state.stopping) return;  // stopped once already
  state.stopping = true;
  state.changed.SignalAll();
  // The thread is detached: it holds the state, so one left behind on a
  // stalled descriptor touches nothing that is gone.
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (!state.failed &&
         !(state.queue.empty() && !state.busy && state.dropped_pending == 0)) {
    if (!state.changed.WaitUntil(&state.mutex, deadline)) break;
  }
}

void SayOnStderr(const std::string& line) {
  const std::string text = line + "\n";
  pollfd poll_fd{STDERR_FILENO, POLLOUT, 0};
  if (poll(&poll_fd, 1, 500) == 1 && (poll_fd.revents & POLLOUT) != 0) {
    // A line this short fits whole once the descriptor can take anything.
    (void)!write(STDERR_FILENO, text.data(), text.size());
  }
}

}  // namespace ptz_sim
