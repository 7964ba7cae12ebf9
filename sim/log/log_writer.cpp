#include "log_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace ptz_sim {
namespace {

// Writes all of `text`; false, with errno set, when the descriptor fails.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EAGAIN) {
      pollfd poll_fd{fd, POLLOUT, 0};
      poll(&poll_fd, 1, -1);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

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
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Entry> queue;
  std::size_t bytes = 0;              // of the lines queued
  std::uint64_t dropped_pending = 0;  // not yet attached to a queued line
  bool busy = false;                  // a line is being written
  bool failed = false;                // the descriptor failed: abandoned
  bool stopping = false;
};

void LogWriter::State::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    changed.wait(lock, [this] {
      return !queue.empty() || dropped_pending > 0 || stopping;
    });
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
    lock.unlock();
    std::string text = std::move(entry.line);
    if (entry.dropped_before > 0) {
      text.insert(0, DroppedLine(format, entry.dropped_before));
    }
    const bool written = WriteAll(fd, text);
    const int error = errno;
    lock.lock();
    busy = false;
    if (!written) {
      failed = true;
      queue.clear();
      bytes = 0;
      lock.unlock();
      SayOnStderr("ptz-sim: the log on " + name + " failed (" +
                  std::strerror(error) +
                  "); no more log lines are written, the service goes on");
      lock.lock();
    }
    changed.notify_all();
    if (failed) break;
  }
  changed.notify_all();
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
    std::lock_guard<std::mutex> lock(state.mutex);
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
  state.changed.notify_all();
}

void LogWriter::Stop(std::chrono::milliseconds grace) {
  State& state = *state_;
  std::unique_lock<std::mutex> lock(state.mutex);
  if (state.stopping) return;  // stopped once already
  state.stopping = true;
  state.changed.notify_all();
  // The thread is detached: it holds the state, so one left behind on a
  // stalled descriptor touches nothing that is gone.
  state.changed.wait_for(lock, grace, [&state] {
    return state.failed ||
           (state.queue.empty() && !state.busy && state.dropped_pending == 0);
  });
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
