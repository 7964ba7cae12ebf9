/*
 * Waits for signals, children and descriptors in one poll(). Start() blocks the signals and routes
 * them to a signalfd, so it comes before the waits; Wait() polls that with the watched
 * descriptors, runs their callbacks, drains the signals and reaps. WaitFor() and Read() loop over
 * Wait() with a deadline of their own. A tracked pid moves from running_ to ended_ when it is
 * reaped, and stays there until Untrack().
 */
#include "sim/run/supervisor.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ptz_sim {
namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

}  // namespace

Supervisor::~Supervisor() {
  if (signal_fd_ >= 0) close(signal_fd_);
  if (started_) pthread_sigmask(SIG_SETMASK, &original_mask_, nullptr);
}

bool Supervisor::Start(std::string* error) {
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, sig);
  if (pthread_sigmask(SIG_BLOCK, &handled, &original_mask_) != 0) {
    *error = "cannot block the stop signals";
    return false;
  }
  // Set before signalfd() can fail, so that the destructor puts the mask back then too.
  started_ = true;
  // Nonblocking, so that the loop in Wait() that drains it ends when no signal is left.
  signal_fd_ = signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signal_fd_ < 0) {
    *error = std::string("signalfd: ") + std::strerror(errno);
    return false;
  }
  return true;
}

void Supervisor::Watch(int fd, std::function<bool()> ready) {
  watched_.emplace_back(fd, std::move(ready));
}

void Supervisor::Unwatch(int fd) {
  watched_.erase(std::remove_if(watched_.begin(), watched_.end(),
                                [fd](const auto& w) { return w.first == fd; }),
                 watched_.end());
}

void Supervisor::Track(pid_t pid) { running_.push_back(pid); }

void Supervisor::Untrack(pid_t pid) {
  running_.erase(std::remove(running_.begin(), running_.end(), pid),
                 running_.end());
  // The status goes too, so that a later process given the same number is not taken for ended.
  ended_.erase(pid);
}

bool Supervisor::Ended(pid_t pid, int* status) const {
  const auto it = ended_.find(pid);
  if (it == ended_.end()) return false;
  if (status != nullptr) *status = it->second;
  return true;
}

bool Supervisor::Tracks(pid_t pid) const {
  return ended_.count(pid) != 0 ||
         std::find(running_.begin(), running_.end(), pid) != running_.end();
}

void Supervisor::Reap() {
  for (auto it = running_.begin(); it != running_.end();) {
    int status = 0;
    // Asked pid by pid, not for any child, so that one not tracked stays unreaped with its status.
    if (waitpid(*it, &status, WNOHANG) == *it) {
      ended_[*it] = status;
      it = running_.erase(it);
    } else {
      ++it;
    }
  }
}

int Supervisor::Wait(milliseconds timeout) {
  const SteadyClock::time_point until = SteadyClock::now() + timeout;
  for (;;) {
    milliseconds left{-1};
    if (timeout.count() >= 0) {
      // Held at 0 or more, since poll() takes a negative time as no bound.
      left = std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(
                                           until - SteadyClock::now()));
    }
    // With a timeout of 500 ms and a look of 20, poll() sleeps 20 at most, and the turn is
    // repeated until something comes or the 500 are over.
    if (reap_look_.count() >= 0 && (left.count() < 0 || left > reap_look_)) {
      left = reap_look_;
    }
    std::vector<pollfd> fds = {{signal_fd_, POLLIN, 0}};
    for (const auto& w : watched_) fds.push_back({w.first, POLLIN, 0});
    const std::size_t children_before = ended_.size();
    const int ready =
        poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (ready < 0 && errno != EINTR) return 0;
    // Served after the poll: a callback may drop its own entry.
    for (std::size_t i = fds.size(); i-- > 1;) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      // Looked up by number, not by place: a callback served before it may have dropped this one
      // or moved it.
      const auto it =
          std::find_if(watched_.begin(), watched_.end(),
                       [fd](const auto& w) { return w.first == fd; });
      if (it == watched_.end()) continue;
      // A copy: the callback may unwatch its own descriptor as it closes it.
      const std::function<bool()> serve = it->second;
      if (!serve()) Unwatch(fd);
    }
    signalfd_siginfo info{};
    bool child = false;
    int stop = 0;
    while (read(signal_fd_, &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGCHLD) {
        child = true;
      } else if (stop == 0) {
        stop = static_cast<int>(info.ssi_signo);
      }
    }
    // Once a turn: a SIGCHLD read here stays read, so the children it says
    // of are reaped before anything else waits.
    Reap();
    if (stop != 0) {
      // The first stop of the run is kept, while the caller gets this turn's; once read, a signal
      // does not end the next wait.
      if (stop_signal_ == 0) stop_signal_ = stop;
      return stop;
    }
    if (child || ended_.size() != children_before) return 0;
    // What was served may be what the caller waits for.
    if (ready > 0) return 0;
    if (timeout.count() >= 0 && SteadyClock::now() >= until) return 0;
  }
}

Supervisor::Waited Supervisor::WaitFor(pid_t pid, milliseconds timeout) {
  const SteadyClock::time_point until = SteadyClock::now() + timeout;
  for (;;) {
    // Done before the deadline is looked at, so a timeout of 0 still finds a child that has
    // already ended.
    Reap();
    if (Ended(pid)) return Waited::kEnded;
    milliseconds left{-1};
    if (timeout.count() >= 0) {
      left =
          std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) return Waited::kTimedOut;
    }
    // Wait() reaps before it returns a stop, so a child that ended in the same turn counts as
    // ended.
    if (Wait(left) != 0) return Ended(pid) ? Waited::kEnded : Waited::kStopped;
  }
}

Supervisor::Waited Supervisor::Read(int fd, milliseconds timeout,
                                    bool upto_line, std::string* text) {
  bool ended = false;
  Watch(fd, [fd, text, &ended] {
    char buffer[64 * 1024];
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) text->append(buffer, static_cast<std::size_t>(n));
    ended = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    return !ended;
  });
  const auto done = [&] {
    return ended || (upto_line && text->find('\n') != std::string::npos);
  };
  const SteadyClock::time_point until = SteadyClock::now() + timeout;
  Waited waited = Waited::kTimedOut;
  while (!done()) {
    milliseconds left{-1};
    if (timeout.count() >= 0) {
      left =
          std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
      if (left.count() <= 0) break;
    }
    if (Wait(left) != 0) {
      waited = Waited::kStopped;
      break;
    }
  }
  // The callback refers to locals of this call, so it must not outlive it.
  Unwatch(fd);
  if (waited == Waited::kStopped) return waited;
  // kEnded covers both a line and the end of the input, so with upto_line the text may lack a
  // newline, or hold more after it.
  return done() ? Waited::kEnded : Waited::kTimedOut;
}

}  // namespace ptz_sim
