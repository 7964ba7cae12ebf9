/*
 * Spawns a child with its standard descriptors redirected, collects what it writes on a background
 * thread, and builds on that to run the two programs under test. Start() makes the pipes, spawns
 * the child and hands the read ends to ReadOutput(), which appends to out_ and err_ under mutex_
 * and wakes WaitForOutput(). Wait() reaps or kills the child, then sets a deadline in drain_until_
 * and writes to the wake_ pipe so that the reader finishes and can be joined. The exit status and
 * complete output are therefore settled once Wait() has returned. The free functions at the end
 * locate the programs, parse ports from the startup line and wrap whole runs.
 */
#include "support/subprocess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace ptz_test {
namespace {

// True when `entry` ("NAME=VALUE") sets the variable that `other` sets.
bool SameName(const char* entry, const std::string& other) {
  const size_t name_end = other.find('=');
  // The comparison includes the '=', so "PATH=/bin" matches an entry "PATH=..." but not
  // "PATHS=...". An `other` without '=' matches nothing.
  return name_end != std::string::npos &&
         std::strncmp(entry, other.c_str(), name_end + 1) == 0;
}

// This process's environment less POSIXLY_CORRECT, with each of `extra`
// replacing the variable of its name: a second entry of one name would be
// read first-wins by getenv() and last-wins by sh.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // 16 is the length of the name with its '='. Only inherited entries are filtered, so a test
    // can still set the variable through `extra`.
    if (std::strncmp(*entry, "POSIXLY_CORRECT=", 16) == 0) continue;
    const bool replaced =
        std::any_of(extra.begin(), extra.end(),
                    [&](const std::string& e) { return SameName(*entry, e); });
    if (!replaced) env.emplace_back(*entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings' own buffers, so `strings` must outlive the result and stay
// unmodified. The closing nullptr is the end mark that posix_spawnp() needs on both argv and the
// environment.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Subprocess::~Subprocess() {
  // Both fields at their defaults mean that no end of the child has been recorded yet. A zero
  // timeout still collects a child that has already ended, and kills one that has not.
  if (pid_ > 0 && exit_code_ == -1 && term_signal_ == 0) {
    Wait(std::chrono::milliseconds(0));
  }
  if (reader_.joinable()) reader_.join();
  for (int fd : wake_) {
    if (fd >= 0) close(fd);
  }
}

bool Subprocess::Start(const std::string& program,
                       const std::vector<std::string>& argv,
                       const std::vector<std::string>& env, Stdout stdout_to) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes at 1
  // and 2 stay open there. A stray write end in a child would delay end of file for the reader.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return false;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  // Non-blocking, so that the reader can empty this pipe in a loop that stops when nothing is
  // left.
  if (wake_[0] < 0 && pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  drain_until_ =
      std::chrono::steady_clock::time_point::max().time_since_epoch().count();
  // No reader from the start: the child's first write to it fails (EPIPE).
  if (stdout_to == Stdout::kReaderGone) close(out_pipe[0]);
  stdout_paused_ = stdout_to == Stdout::kPaused;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_to == Stdout::kAllClosed) {
    for (int fd = 0; fd <= 2; ++fd) {
      posix_spawn_file_actions_addclose(&actions, fd);
    }
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    switch (stdout_to) {
      case Stdout::kCaptured:
      case Stdout::kPaused:
      case Stdout::kReaderGone:
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
        break;
      // The stdout pipe then has no writer once the parent closes its end, so out() stays empty
      // and all text arrives in err().
      case Stdout::kWithStderr:
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 1);
        break;
      case Stdout::kDevFull:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
      case Stdout::kClosed:
      case Stdout::kAllClosed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    }
  }

  std::vector<std::string> args = argv;
  std::vector<std::string> envs = ChildEnvironment(env);
  std::vector<char*> c_args = CStrings(args);
  std::vector<char*> c_env = CStrings(envs);
  const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr,
                              c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or the reader would never see end of file after the child
  // exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  // The read end was closed before the spawn; -1 keeps it from being closed again or polled.
  if (stdout_to == Stdout::kReaderGone) out_pipe[0] = -1;
  if (rc != 0) {
    pid_ = -1;
    if (out_pipe[0] >= 0) close(out_pipe[0]);
    close(err_pipe[0]);
    return false;
  }
  reader_ =
      std::thread(&Subprocess::ReadOutput, this, out_pipe[0], err_pipe[0]);
  return true;
}

void Subprocess::ReadOutput(int out_fd, int err_fd) {
  using Clock = std::chrono::steady_clock;
  pollfd fds[3] = {
      {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
  // Counts the output pipes only. The wake pipe never reaches end of file here, so counting it
  // would keep the loop from ending.
  int open_fds = out_fd >= 0 ? 2 : 1;
  char buffer[4096];
  bool cut = false;
  while (open_fds > 0) {
    // A paused stdout is left out (a negative descriptor is skipped), and
    // looked at again every 20 ms.
    if (out_fd >= 0 && fds[0].fd != -1) {
      // -2 marks a paused pipe and -1 one closed for good. poll() skips both, but only the paused
      // one may get its descriptor back.
      fds[0].fd = stdout_paused_ ? -2 : out_fd;
    }
    int timeout_ms = stdout_paused_ ? 20 : -1;
    const Clock::time_point until{Clock::duration(drain_until_.load())};
    if (until != Clock::time_point::max()) {
      // The cast drops fractions, so less than 1 ms left counts as none and ends the reading.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - Clock::now());
      if (left.count() <= 0) {
        cut = true;
        break;
      }
      // The shorter wait wins: with 4999 ms left, a paused stdout still polls after 20 ms, while
      // an unpaused one waits the 4999 ms.
      timeout_ms = timeout_ms < 0
                       ? static_cast<int>(left.count())
                       : std::min(timeout_ms, static_cast<int>(left.count()));
    }
    if (poll(fds, 3, timeout_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents != 0) {
      char woken[16];
      while (read(wake_[0], woken, sizeof woken) > 0) {
      }
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, not just POLLIN: a hang-up may be reported alone, and the read
      // returning 0 is what closes the pipe.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      std::lock_guard<std::mutex> lock(mutex_);
      (i == 0 ? out_ : err_).append(buffer, static_cast<size_t>(n));
      output_changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) close(fds[i].fd);
  }
  if (cut) {
    std::lock_guard<std::mutex> lock(mutex_);
    err_ +=
        "\n[test: its output read no further: a process it left holds it "
        "open]\n";
    output_changed_.notify_all();
  }
}

// Searches everything captured so far, so text that arrived before the call counts too. If the
// child ends without writing `needle`, the call still waits out its timeout.
bool Subprocess::WaitForOutput(const std::string& needle,
                               std::chrono::milliseconds timeout,
                               bool on_stderr) {
  std::unique_lock<std::mutex> lock(mutex_);
  return output_changed_.wait_for(lock, timeout, [&] {
    return (on_stderr ? err_ : out_).find(needle) != std::string::npos;
  });
}

void Subprocess::ResumeStdout() { stdout_paused_ = false; }

void Subprocess::Signal(int signal_number) {
  // Without the guard, kill(-1, ...) would signal every process this user may signal.
  if (pid_ > 0) kill(pid_, signal_number);
}

bool Subprocess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return false;
  const auto give_up = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  pid_t done = 0;
  // The child is checked before the clock, so a child that has already ended is reaped even with a
  // timeout of 0.
  while ((done = waitpid(pid_, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    timed_out_ = true;
    kill(pid_, SIGKILL);
    // This wait can block because SIGKILL cannot be caught or ignored. A child that ended on its
    // own just before the kill keeps its real status, though timed_out_ is set.
    done = waitpid(pid_, &status, 0);
  }
  if (done == pid_) {
    // Only one of the two is set: after a kill on timeout, term_signal_ is 9 and exit_code_ stays
    // -1.
    if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) term_signal_ = WTERMSIG(status);
  }
  stdout_paused_ = false;  // what is left is read to its end, within kDrain
  // Stored before the write to wake_, since the reader may be in a poll() without a timeout and
  // must find the new deadline when it wakes.
  drain_until_ =
      (std::chrono::steady_clock::now() + kDrain).time_since_epoch().count();
  const ssize_t woke = write(wake_[1], "x", 1);
  (void)woke;
  if (reader_.joinable()) reader_.join();
  return !timed_out_;
}

std::string Subprocess::out() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_;
}

std::string Subprocess::err() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_;
}

// A variable that is set but empty yields the empty string, not `fallback`.
std::string EnvOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : fallback;
}

long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    // The colon in the prefix demands the whole field name. atol() then skips the blanks and stops
    // at the unit, so "VmRSS:   1234 kB" gives 1234.
    if (line.rfind(prefix, 0) == 0) {
      return std::atol(line.c_str() + prefix.size());
    }
  }
  return -1;
}

std::string SimPath() { return EnvOr("PTZ_SIM", "ptz-sim"); }

int ListeningPort(const std::string& banner) {
  static const std::string kPrefix = "listening on localhost:";
  // The banner must begin with the prefix; if any other text comes first the result is 0. atoi()
  // stops at the first character after the digits.
  if (banner.rfind(kPrefix, 0) != 0) return 0;
  return std::atoi(banner.c_str() + kPrefix.size());
}

int ControlPort(const std::string& banner) {
  static const std::string kMarker = "control plane on http://localhost:";
  const std::size_t at = banner.find(kMarker);
  if (at == std::string::npos) return 0;
  return std::atoi(banner.c_str() + at + kMarker.size());
}

int StartSim(Subprocess& sim, const std::vector<std::string>& args,
             Stdout stdout_to) {
  std::vector<std::string> argv = {"ptz-sim"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (!sim.Start(SimPath(), argv, {}, stdout_to)) return 0;
  // Waiting for the newline ensures the port is complete: a partial read ending in "localhost:500"
  // would otherwise parse as 500. Whatever the first line says ends the wait, and a line other
  // than the banner gives 0.
  if (!sim.WaitForOutput("\n", std::chrono::seconds(10))) return 0;
  return ListeningPort(sim.err());
}

bool StopSim(Subprocess& sim, int signal_number) {
  sim.Signal(signal_number);
  // A child that dies of the signal itself has exit_code() -1, so this is true only if it handled
  // the signal and exited with 0.
  return sim.Wait(std::chrono::seconds(10)) && sim.exit_code() == 0;
}

Command PtzctlCommand(const std::vector<std::string>& args) {
  const std::string launcher = EnvOr("PTZCTL_LAUNCHER", "");
  Command command;
  command.program = EnvOr("PTZCTL", "ptzctl");
  command.argv = {"ptzctl"};
  if (!launcher.empty()) {
    // qemu-user's -0 sets the emulated program's argv[0].
    command.argv = {launcher, "-0", "ptzctl", command.program};
    command.program = launcher;
  }
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  return command;
}

RunResult RunPtzctl(const std::vector<std::string>& args,
                    const std::vector<std::string>& env,
                    std::chrono::milliseconds timeout) {
  Subprocess process;
  RunResult result;
  const Command command = PtzctlCommand(args);
  // When the spawn fails, the result keeps its defaults: exit_code -1, no signal, not timed out
  // and no output.
  if (!process.Start(command.program, command.argv, env)) return result;
  process.Wait(timeout);
  result.exit_code = process.exit_code();
  result.term_signal = process.term_signal();
  result.timed_out = process.timed_out();
  result.out = process.out();
  result.err = process.err();
  return result;
}

}  // namespace ptz_test
