#include "sim/run/runner.h"

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <utility>

#include "sim/base/descriptor.h"
#include "sim/base/loopback.h"
#include "sim/control/verify_api.h"
#include "sim/http/http_types.h"
#include "sim/run/isolation.h"

extern char** environ;

namespace ptz_sim {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the simulator has to say it is ready, and to stop with its log
// written; a verify or a listing has as long to answer.
constexpr milliseconds kReadyTimeout{10000};
constexpr milliseconds kStopTimeout{3000};
// How long the calls still in flight when the command ends have to end.
constexpr milliseconds kSettleTimeout{2000};
constexpr int kStoppedAskSeconds = 2;
// What a failed case's JUnit text keeps of the command's stderr: its last
// lines, from as much of its end as is kept.
constexpr std::size_t kCommandTailBytes = 8192;
constexpr std::size_t kCommandTailLines = 20;
// The largest --expect file: the control plane's body bound.
constexpr std::size_t kMaxExpectBytes = 64 * 1024;

void SayLine(const std::string& line) {
  std::fprintf(stderr, "ptz-sim run: %s\n", line.c_str());
  std::fflush(stderr);
}

// `bytes` random bytes, in hex: a name nobody can guess, or a secret.
bool RandomHex(std::size_t bytes, std::string* hex) {
  std::vector<unsigned char> random(bytes);
  if (getrandom(random.data(), bytes, 0) != static_cast<ssize_t>(bytes)) {
    return false;
  }
  static const char kHex[] = "0123456789abcdef";
  hex->clear();
  for (unsigned char byte : random) {
    *hex += kHex[byte >> 4];
    *hex += kHex[byte & 15];
  }
  return true;
}

// A report file, opened before anything runs: one that cannot be written
// is found then, not after the command.
int OpenReport(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

double SecondsSince(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

bool IsExecutable(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         access(path.c_str(), X_OK) == 0;
}

bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Folder(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The environment with NAME set to `value`, replacing what it had.
void SetIn(std::vector<std::string>* env, const std::string& name,
           const std::string& value) {
  const std::string prefix = name + "=";
  for (std::string& entry : *env) {
    if (entry.rfind(prefix, 0) == 0) {
      entry = prefix + value;
      return;
    }
  }
  env->push_back(prefix + value);
}

std::string GetIn(const std::vector<std::string>& env,
                  const std::string& name) {
  const std::string prefix = name + "=";
  for (const std::string& entry : env) {
    if (entry.rfind(prefix, 0) == 0) return entry.substr(prefix.size());
  }
  return "";
}

// In a child just forked: killed when the runner dies, and at once if it
// has died already, which the kernel would not say. `runner` is the
// runner's pid as the child sees it (0 from inside the run's PID
// namespace, where the runner is not).
void EndWithRunner(pid_t runner) {
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != runner) {
    _exit(kRunCannotRun);
  }
}

void KeepAcrossExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  if (flags >= 0) fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
}

// The first line of what a descriptor holds now, without waiting.
std::string FirstLineNow(int fd) {
  char buffer[4096];
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string text(buffer, static_cast<std::size_t>(n));
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
}

// Every process that is now a child of this one (a command's orphans come
// to a subreaper), from the kernel's list.
std::vector<pid_t> Children() {
  std::vector<pid_t> pids;
  std::ifstream list("/proc/self/task/" + std::to_string(getpid()) +
                     "/children");
  pid_t pid = 0;
  while (list >> pid) pids.push_back(pid);
  return pids;
}

// A verify's refusal in one line, as the control plane words it: the
// mismatch ("why", at which expected call, what was expected and what
// came), or the error of a body it could not take.
// A call in a mismatch, short: "pan stop after 1500 ms", "kpdPan stop at
// t 1000", "down at t 0".
std::string Brief(const Json& call) {
  if (!call.is_object()) return "none";
  const auto text = [&call](const char* name) {
    const auto it = call.find(name);
    return it == call.end()  ? std::string()
           : it->is_string() ? it->get<std::string>()
                             : it->dump();
  };
  std::string brief = call.contains("event") ? text("event") : text("method");
  if (call.contains("argument")) brief += " " + text("argument");
  if (call.contains("after_ms")) brief += " after " + text("after_ms") + " ms";
  if (call.contains("t")) brief += " at t " + text("t");
  return brief;
}

// The verify's mismatches, one short line each: the expected call's number
// from 1, what it expected, why, and what came instead.
std::vector<std::string> MismatchLines(int status, const std::string& answer) {
  const Json verdict = Json::parse(answer, nullptr, false);
  if (!verdict.is_object()) return {"HTTP " + std::to_string(status)};
  if (verdict.contains("error") && verdict["error"].is_string()) {
    return {verdict["error"].get<std::string>()};
  }
  // Every one where all were asked for, else the verdict itself.
  const auto all = verdict.find("mismatches");
  const Json each =
      all != verdict.end() && all->is_array() ? *all : Json::array({verdict});
  std::vector<std::string> lines;
  for (const Json& mismatch : each) {
    if (!mismatch.is_object()) continue;
    const std::size_t at = mismatch.value("at", std::size_t{0});
    const Json expected = mismatch.value("expected", Json());
    const Json got = mismatch.value("got", Json());
    std::string line =
        expected.is_object()
            ? "call " + std::to_string(at + 1) + " (" + Brief(expected) + ")"
            : "after call " + std::to_string(at);
    line += ": " + mismatch.value("why", std::string("mismatch"));
    if (got.is_object()) line += "; came: " + Brief(got);
    lines.push_back(line);
  }
  if (lines.empty()) lines.push_back("HTTP " + std::to_string(status));
  return lines;
}

}  // namespace

Runner::Runner(RunOptions options, std::string self)
    : options_(std::move(options)),
      self_(std::move(self)),
      started_(SteadyClock::now()) {
  outcome_.command = options_.command;
  outcome_.name = options_.name;
  outcome_.unit_name = options_.unit_name;
  outcome_.unit_file = options_.unit_file;
}

Runner::~Runner() {
  for (int fd : watch_fds_) close(fd);
  for (int fd : {log_fd_, signal_fd_, lock_fd_, lifeline_, sim_says_,
                 command_says_, junit_fd_, journal_fd_}) {
    if (fd >= 0) close(fd);
  }
  if (!tools_link_.empty()) unlink(tools_link_.c_str());
  if (!clock_folder_.empty()) rmdir(clock_folder_.c_str());
}

void Runner::Say(const std::string& line) {
  said_ = line;
  SayLine(line);
}

int Runner::Fail(const std::string& why) {
  Say(why);
  StopAll();
  return NotRun();
}

int Runner::NotRun() {
  // The report says why nothing ran, or what ran until the stop.
  if (stop_signal_ != 0) {
    outcome_.stopped_by = stop_signal_;
  } else {
    outcome_.error = said_.empty() ? "the run could not be made" : said_;
  }
  outcome_.wall_seconds = SecondsSince(started_);
  WriteJunit();
  return stop_signal_ != 0 ? 128 + stop_signal_ : kRunCannotRun;
}

void Runner::WriteJunit() {
  if (junit_fd_ < 0) return;
  if (!WriteAll(junit_fd_, JunitXml(outcome_))) {
    SayLine("cannot write " + options_.junit_file + ": " +
            std::strerror(errno));
  }
  close(junit_fd_);
  junit_fd_ = -1;
}

int Runner::Run() {
  if (!Prepare() || !Isolate() || !StartSimulator()) {
    // A stop signal while it was being made ends it as one would.
    StopAll();
    return NotRun();
  }
  if (!StartCommand()) {
    return Fail(std::string("cannot start the command: ") +
                std::strerror(errno));
  }
  const bool ended = WaitForCommand();
  if (!ended) {
    // Stopped (a CI job's timeout, ^C): what the run did until then is
    // reported all the same, marked as stopped, the command ended first.
    outcome_.stopped_by = stop_signal_;
    if (command_ > 0) kill(command_, SIGKILL);
    // A stopped run's results come soon or not at all: a simulator stalled
    // must not hold up the stop.
    ask_seconds_ = kStoppedAskSeconds;
  }
  Report();
  StopAll();
  outcome_.wall_seconds = SecondsSince(started_);
  WriteJunit();
  std::fprintf(stderr, "%s\n", SummaryLine(outcome_).c_str());
  return RunExitStatus(outcome_);
}

bool Runner::Prepare() {
  // Stop signals and children's ends come through one descriptor, so that
  // every wait below also hears them.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, sig);
  sigprocmask(SIG_BLOCK, &handled, &original_mask_);
  signal_fd_ = signalfd(-1, &handled, SFD_CLOEXEC);
  if (signal_fd_ < 0) {
    Say(std::string("signalfd: ") + std::strerror(errno));
    return false;
  }

  // The reports first: a run that cannot be made still says why in its
  // JUnit, and one whose reports cannot be written is not made.
  for (auto [path, fd] : {std::pair{&options_.junit_file, &junit_fd_},
                          std::pair{&options_.journal_file, &journal_fd_}}) {
    if (path->empty()) continue;
    *fd = OpenReport(*path);
    if (*fd < 0) {
      Say("cannot write " + *path + ": " + std::strerror(errno));
      return false;
    }
  }
  if (options_.manual_clock) {
    // Built beside ptz-sim, or installed beside it under lib/ptz-sim.
    const std::string here = Folder(self_);
    for (const std::string& folder : {here, here + "/../lib/ptz-sim"}) {
      if (IsExecutable(folder + "/virtual-time/sleep") &&
          IsFile(folder + "/libptz-sim-time.so")) {
        tools_ = folder;
        break;
      }
    }
    if (tools_.empty()) {
      Say("virtual time is not beside ptz-sim (no " + here +
          "/virtual-time/sleep and libptz-sim-time.so): "
          "build the target ptz-sim again, or pass --clock real");
      return false;
    }
  }

  if (!options_.expect_file.empty()) {
    if (!ReadBounded(options_.expect_file, kMaxExpectBytes, &expect_body_)) {
      Say("--expect: cannot read " + options_.expect_file);
      return false;
    }
    if (expect_body_.size() > kMaxExpectBytes ||
        !Json::parse(expect_body_, nullptr, false).is_object()) {
      Say("--expect: " + options_.expect_file +
          " is not a JSON object of at most 64 KiB (the body POST "
          "/api/verify takes)");
      return false;
    }
    // Checked whole now, as the verify will read it: a slip in the file is
    // found before the script runs, not after.
    HttpRequest asked;
    asked.method = "POST";
    asked.path = "/api/verify";
    asked.body = expect_body_;
    HttpResponse refusal;
    if (VerifyRefused(asked, &refusal)) {
      Say("--expect: " + options_.expect_file + ": " +
          RefusalReason(refusal));
      return false;
    }
  }
  if (!options_.log_file.empty()) {
    log_fd_ = open(options_.log_file.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log_fd_ < 0) {
      Say("--log: cannot write " + options_.log_file + ": " +
          std::strerror(errno));
      return false;
    }
  }
  if (options_.watch_port >= 0) {
    // Bound now, on the machine's own network: the run's is not made yet.
    int port = 0;
    std::string error;
    if (!BindLoopbackListeners(options_.watch_port, &watch_fds_, &port,
                               &error)) {
      Say("--watch: " + error);
      return false;
    }
    // Any local user reaches the machine's loopback: the page and every
    // request it makes carry a token only this URL gives.
    std::string hex;
    if (!RandomHex(16, &hex)) {
      Say(std::string("getrandom: ") + std::strerror(errno));
      return false;
    }
    watch_token_ = hex;
    Say("watch this run at http://localhost:" + std::to_string(port) +
        "/?token=" + watch_token_);
  }
  if (options_.manual_clock) {
    // The clock is in memory, handed out on an abstract socket of the
    // run's network namespace (the machine's under --shared-host, where the
    // simulator hands it to our own user alone): a name nobody can guess,
    // and no file that a kill -9 of the run would leave behind.
    std::string hex;
    if (!RandomHex(16, &hex)) {
      Say(std::string("getrandom: ") + std::strerror(errno));
      return false;
    }
    clock_socket_ = "ptz-sim-clock-" + hex;
    // LD_PRELOAD splits at spaces and colons, PATH at colons: tools in a
    // folder whose path holds one are reached through a link in a folder
    // of the run's own (0700), or the run is refused, never run with real
    // sleeps.
    if (tools_.find_first_of(" :") != std::string::npos) {
      const char* tmp = std::getenv("TMPDIR");
      std::string folder =
          std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") +
          "/ptz-sim-run.XXXXXX";
      if (mkdtemp(folder.data()) == nullptr) {
        Say("cannot make a folder for a link to " + tools_ + ": " +
            std::strerror(errno));
        return false;
      }
      clock_folder_ = folder;
      if (folder.find_first_of(" :") != std::string::npos) {
        Say("cannot preload the time library from " + tools_ + " or " + folder +
            ": LD_PRELOAD splits at a space or a colon (set TMPDIR "
            "to a folder without one)");
        return false;
      }
      const std::string link = folder + "/tools";
      if (symlink(tools_.c_str(), link.c_str()) != 0) {
        Say("cannot link " + link + ": " + std::strerror(errno));
        return false;
      }
      tools_link_ = link;
      tools_ = link;
    }
  }
  return true;
}

bool Runner::Isolate() {
  if (options_.shared_host) {
    // One run at a time on the machine's ports; the one before is waited
    // for, and a stop signal meanwhile is heard.
    // The lock is the user's own: in their runtime folder, or in /tmp
    // under their uid. Nothing another user put there is taken for it: a
    // link is not followed, a FIFO not waited on, a file of theirs or
    // anything but a plain file refused.
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string lock =
        runtime != nullptr && *runtime == '/'
            ? std::string(runtime) + "/ptz-sim-run.lock"
            : "/tmp/ptz-sim-run-" + std::to_string(geteuid()) + ".lock";
    lock_fd_ =
        open(lock.c_str(),
             O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) {
      Say("--shared-host: cannot open the lock " + lock + ": " +
          std::strerror(errno));
      return false;
    }
    struct stat about {};
    if (fstat(lock_fd_, &about) != 0 || !S_ISREG(about.st_mode) ||
        about.st_uid != geteuid()) {
      Say("--shared-host: " + lock +
          " is not a lock of yours (another user's, or not a plain file): "
          "remove it");
      return false;
    }
    bool said = false;
    while (flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
      if (!said) {
        Say("waiting for another --shared-host run of yours to end (" + lock +
            ")");
        said = true;
      }
      const int sig = NextSignal(milliseconds(100));
      if (sig != 0 && sig != SIGCHLD) {
        stop_signal_ = sig;
        return false;
      }
    }
    // Orphans of the command come to us, and are ended with the run.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
  }

  std::string error;
  if (!EnterPrivateNamespaces(&error)) {
    Say(error);
    return false;
  }
  // The namespace's first process does nothing but reap orphans; when it
  // ends, every process of the run ends with it. It ends when the runner
  // closes the lifeline, or dies.
  int lifeline[2];
  if (pipe2(lifeline, O_CLOEXEC) != 0) {
    Say(std::string("pipe: ") + std::strerror(errno));
    return false;
  }
  init_ = fork();
  if (init_ < 0) {
    Say(std::string("fork: ") + std::strerror(errno));
    return false;
  }
  if (init_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    close(lifeline[1]);
    sigset_t child_ended;
    sigemptyset(&child_ended);
    sigaddset(&child_ended, SIGCHLD);
    const int children = signalfd(-1, &child_ended, SFD_CLOEXEC);
    pollfd fds[2] = {{lifeline[0], POLLIN, 0}, {children, POLLIN, 0}};
    for (;;) {
      // The runner gone (even before PR_SET_PDEATHSIG took) or done.
      if (poll(fds, 2, -1) < 0 && errno != EINTR) _exit(1);
      if (fds[0].revents != 0) _exit(0);
      signalfd_siginfo info;
      if (read(children, &info, sizeof info) < 0) continue;
      while (waitpid(-1, nullptr, WNOHANG) > 0) {
      }
    }
  }
  close(lifeline[0]);
  lifeline_ = lifeline[1];
  return true;
}

bool Runner::StartSimulator() {
  std::vector<std::string> args = {self_};
  if (options_.manual_clock) {
    args.insert(args.end(),
                {"--clock", "manual", "--clock-socket", clock_socket_});
  }
  for (std::size_t i = 0; i < options_.sim_args.size(); i += 2) {
    // The log's format matters only where there is a log.
    if (options_.sim_args[i] == "--log-format" && log_fd_ < 0) continue;
    if (options_.sim_args[i] == "--clock") continue;  // said above
    args.push_back(options_.sim_args[i]);
    args.push_back(options_.sim_args[i + 1]);
  }
  if (!options_.manual_clock) args.insert(args.end(), {"--clock", "real"});
  if (log_fd_ < 0) args.push_back("--quiet");
  int ready[2];
  int said[2];
  if (pipe2(ready, O_CLOEXEC) != 0 || pipe2(said, O_CLOEXEC) != 0) {
    Say(std::string("pipe: ") + std::strerror(errno));
    return false;
  }
  args.insert(args.end(),
              {"--ready-fd", std::to_string(ready[1]), "--exit-with-parent"});
  for (int fd : watch_fds_) {
    args.insert(args.end(), {"--http-fd", std::to_string(fd)});
  }

  const pid_t runner = RunnerAsChildrenSeeIt();
  sim_ = fork();
  if (sim_ < 0) {
    Say(std::string("fork: ") + std::strerror(errno));
    return false;
  }
  if (sim_ == 0) {
    // Until its own --exit-with-parent takes over: the runner may die
    // before the simulator has started.
    EndWithRunner(runner);
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    setpgid(0, 0);  // a terminal's ^C is the command's, not the simulator's
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    dup2(null, STDIN_FILENO);
    dup2(log_fd_ >= 0 ? log_fd_ : null, STDOUT_FILENO);
    dup2(said[1], STDERR_FILENO);
    KeepAcrossExec(ready[1]);
    for (int fd : watch_fds_) KeepAcrossExec(fd);
    if (!watch_token_.empty()) {
      setenv("PTZ_SIM_WATCH_TOKEN", watch_token_.c_str(), 1);
    }
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(self_.c_str(), argv.data());
    std::fprintf(stderr, "cannot run %s: %s\n", self_.c_str(),
                 std::strerror(errno));
    _exit(kRunCannotRun);
  }
  close(ready[1]);
  close(said[1]);
  for (int fd : watch_fds_) close(fd);
  watch_fds_.clear();

  // One line once both listeners accept; end of file if it never will.
  std::string line;
  const SteadyClock::time_point deadline = SteadyClock::now() + kReadyTimeout;
  bool ended = false;
  while (!ended && line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd fds[2] = {{ready[0], POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      break;
    }
    if (fds[1].revents != 0) {
      const int sig = NextSignal(milliseconds(0));
      if (sig != 0 && sig != SIGCHLD) {
        stop_signal_ = sig;
        close(ready[0]);
        close(said[0]);
        StopAll();
        return false;
      }
    }
    if (fds[0].revents != 0) {
      char buffer[512];
      const ssize_t n = read(ready[0], buffer, sizeof buffer);
      if (n <= 0) ended = true;
      if (n > 0) line.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(ready[0]);
  const Json ready_json = Json::parse(line, nullptr, false);
  if (!ready_json.is_object() || !ready_json.contains("http_port") ||
      !ready_json["http_port"].is_number_integer()) {
    const std::string why = FirstLineNow(said[0]);
    close(said[0]);
    Fail(why.empty() ? "the simulator did not say it was ready within " +
                           std::to_string(kReadyTimeout.count() / 1000) + " s"
                     : "the simulator did not start: " + why);
    return false;
  }
  // What it says from now on (why the run's clock stands still, say) is
  // passed on as it comes.
  // What it said as it started (where it listens) is not the user's.
  sim_says_ = said[0];
  fcntl(sim_says_, F_SETFL, fcntl(sim_says_, F_GETFL) | O_NONBLOCK);
  char started[4096];
  while (read(sim_says_, started, sizeof started) > 0) {
  }
  http_port_ = ready_json["http_port"].get<int>();
  return true;
}

bool Runner::StartCommand() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    env.emplace_back(*entry);
  }
  SetIn(&env, "PTZ_SIM_HTTP", "127.0.0.1:" + std::to_string(http_port_));
  if (options_.manual_clock) {
    const std::string path = GetIn(env, "PATH");
    SetIn(&env, "PATH",
          tools_ + "/virtual-time" + (path.empty() ? "" : ":" + path));
    const std::string preload = GetIn(env, "LD_PRELOAD");
    SetIn(&env, "LD_PRELOAD",
          tools_ + "/libptz-sim-time.so" +
              (preload.empty() ? "" : ":" + preload));
    SetIn(&env, "PTZ_SIM_CLOCK_SOCKET", clock_socket_);
  }
  // Where a JUnit is made, its stderr comes through us: passed on as it
  // comes, its last lines kept for a failed case's text.
  int says[2] = {-1, -1};
  if (!options_.junit_file.empty() && pipe2(says, O_CLOEXEC) != 0) {
    return false;
  }
  command_started_ = SteadyClock::now();
  const pid_t runner = RunnerAsChildrenSeeIt();
  command_ = fork();
  if (command_ < 0) {
    for (int fd : says) {
      if (fd >= 0) close(fd);
    }
    return false;
  }
  if (command_ == 0) {
    if (says[1] >= 0 && dup2(says[1], STDERR_FILENO) < 0) _exit(kRunCannotRun);
    sigprocmask(SIG_SETMASK, &original_mask_, nullptr);
    // In the run's namespace its end would end the command too; on the
    // shared host only this does.
    EndWithRunner(runner);
    std::vector<std::string> args = options_.command;
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    environ = envp.data();  // execvp looks COMMAND up on the new PATH
    execvp(argv[0], argv.data());
    const int error = errno;
    std::fprintf(stderr, "ptz-sim run: %s: %s\n", argv[0],
                 std::strerror(error));
    _exit(error == ENOENT ? kRunNotFound : kRunNotExecutable);
  }
  if (says[0] >= 0) {
    close(says[1]);
    command_says_ = says[0];
    fcntl(command_says_, F_SETFL, fcntl(command_says_, F_GETFL) | O_NONBLOCK);
  }
  return true;
}

bool Runner::PassOnWhatTheCommandSays() {
  char buffer[4096];
  const ssize_t n = read(command_says_, buffer, sizeof buffer);
  if (n <= 0) {
    if (n < 0 && errno == EAGAIN) return false;
    close(command_says_);
    command_says_ = -1;
    return false;
  }
  WriteAll(STDERR_FILENO, std::string(buffer, static_cast<size_t>(n)));
  command_tail_.append(buffer, static_cast<size_t>(n));
  if (command_tail_.size() > kCommandTailBytes) {
    command_tail_.erase(0, command_tail_.size() - kCommandTailBytes);
  }
  return true;
}

void Runner::PassOnWhatTheSimulatorSays() {
  char buffer[4096];
  const ssize_t n = read(sim_says_, buffer, sizeof buffer);
  if (n > 0) {
    const ssize_t written =
        write(STDERR_FILENO, buffer, static_cast<size_t>(n));
    (void)written;
  } else if (n == 0 || errno != EAGAIN) {
    close(sim_says_);
    sim_says_ = -1;
  }
}

int Runner::NextSignal(milliseconds timeout) {
  const SteadyClock::time_point until = SteadyClock::now() + timeout;
  pollfd fds[3] = {{signal_fd_, POLLIN, 0},
                   {sim_says_, POLLIN, 0},
                   {command_says_, POLLIN, 0}};
  for (;;) {
    int wait_ms = -1;
    if (timeout.count() >= 0) {
      wait_ms = static_cast<int>(std::max<milliseconds::rep>(
          0,
          std::chrono::duration_cast<milliseconds>(until - SteadyClock::now())
              .count()));
    }
    // A descriptor closed is -1 here, which poll passes over.
    fds[1].fd = sim_says_;
    fds[2].fd = command_says_;
    if (poll(fds, 3, wait_ms) <= 0) return 0;
    if (sim_says_ >= 0 && fds[1].revents != 0) PassOnWhatTheSimulatorSays();
    if (command_says_ >= 0 && fds[2].revents != 0) PassOnWhatTheCommandSays();
    if (fds[0].revents != 0) break;
  }
  signalfd_siginfo info{};
  if (read(signal_fd_, &info, sizeof info) != sizeof info) return 0;
  return static_cast<int>(info.ssi_signo);
}

void Runner::Reap(bool wait) {
  int status = 0;
  pid_t pid = 0;
  while ((pid = waitpid(-1, &status, wait ? 0 : WNOHANG)) > 0) {
    if (pid == command_) {
      command_ = -1;
      outcome_.command_seconds = SecondsSince(command_started_);
      if (WIFSIGNALED(status)) {
        outcome_.signal = WTERMSIG(status);
      } else {
        outcome_.exit_code = WEXITSTATUS(status);
      }
    } else if (pid == sim_) {
      sim_ = -1;
      sim_status_ = status;
    } else if (pid == init_) {
      init_ = -1;
    }
    if (wait && init_ < 0 && sim_ < 0 && command_ < 0) break;
  }
}

bool Runner::WaitForCommand() {
  while (command_ > 0) {
    const int sig = NextSignal(milliseconds(-1));
    if (sig == SIGCHLD || sig == 0) {
      Reap();
    } else {
      // A stop for the run: everything ends, the results are not made.
      stop_signal_ = sig;
      return false;
    }
  }
  return true;
}

bool Runner::Ask(const std::string& method, const std::string& path,
                 const std::string& body, int* status, std::string* answer) {
  if (stopped_fetching_) return false;
  // The exchange is made by a child of its own (the runner, in its PID
  // namespace, can start no thread), so that a stop signal while a stalled
  // simulator keeps it waiting is heard at once: the child is then killed.
  // It writes the status, a newline, and the body.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *answer = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  const pid_t runner = RunnerAsChildrenSeeIt();
  const pid_t asker = fork();
  if (asker < 0) {
    close(out[0]);
    close(out[1]);
    *answer = std::string("fork: ") + std::strerror(errno);
    return false;
  }
  if (asker == 0) {
    EndWithRunner(runner);
    close(out[0]);
    httplib::Client client("127.0.0.1", http_port_);
    client.set_read_timeout(ask_seconds_);
    client.set_write_timeout(ask_seconds_);
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.set_header("Host", "127.0.0.1:" + std::to_string(http_port_));
    if (!body.empty()) {
      req.body = body;
      req.set_header("Content-Type", "application/json");
    }
    httplib::Response res;
    httplib::Error error = httplib::Error::Success;
    const bool sent = client.send(req, res, error);
    const std::string said = sent ? std::to_string(res.status) + "\n" + res.body
                                  : "0\nno answer from the simulator (" +
                                        httplib::to_string(error) + ")";
    _exit(WriteAll(out[1], said) ? 0 : 1);
  }
  close(out[1]);
  std::string said;
  bool stopped = false;
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {signal_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      char buffer[64 * 1024];
      const ssize_t n = read(out[0], buffer, sizeof buffer);
      if (n > 0) {
        said.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0 || errno != EINTR) break;
    }
    if (fds[1].revents == 0) continue;
    const int sig = NextSignal(milliseconds(0));
    if (sig == SIGCHLD || sig == 0) {
      Reap();
      continue;
    }
    // Stopped while it waits: what is known so far is the report.
    stop_signal_ = sig;
    outcome_.stopped_by = sig;
    stopped_fetching_ = true;
    stopped = true;
    break;
  }
  close(out[0]);
  if (stopped) kill(asker, SIGKILL);
  waitpid(asker, nullptr, 0);  // unless Reap() has
  if (stopped) {
    *answer = "stopped while waiting for the simulator";
    return false;
  }
  const std::size_t line = said.find('\n');
  *status = line == std::string::npos ? 0 : std::atoi(said.c_str());
  *answer = line == std::string::npos ? "no answer from the simulator"
                                      : said.substr(line + 1);
  return *status != 0;
}

void Runner::Report() {
  int status = 0;
  std::string answer;
  // What the command wrote last, up to what is there now: what it left
  // running may write on, which is passed on until the run ends.
  if (command_says_ >= 0) {
    for (int i = 0; i < 64 && PassOnWhatTheCommandSays(); ++i) {
    }
  }
  outcome_.stderr_tail = LastLines(command_tail_, kCommandTailLines);
  if (sim_ < 0) {
    Say("the simulator ended during the run (status " +
        std::to_string(sim_status_) + ")");
  }
  // A call whose caller the command's end took with it (a held one) ends
  // as gRPC sees its connection close: a moment of real time, waited for
  // so that the results hold it.
  const SteadyClock::time_point settle_by =
      SteadyClock::now() +
      (outcome_.stopped_by != 0 ? milliseconds(0) : kSettleTimeout);
  while (Ask("GET", "/api/state", "", &status, &answer) && status == 200 &&
         Json::parse(answer, nullptr, false).value("in_flight", 0) > 0 &&
         SteadyClock::now() < settle_by) {
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
  if (status == 200) {
    const Json state = Json::parse(answer, nullptr, false);
    if (state.is_object()) {
      outcome_.calls = state.value("calls", std::uint64_t{0});
      outcome_.failed = state.value("failed", std::uint64_t{0});
      outcome_.simulated_ms = state.value("t", std::int64_t{0});
    }
  }
  if (!options_.expect_file.empty() && outcome_.stopped_by != 0) {
    outcome_.verified = true;
    outcome_.mismatch = "not verified: the run was stopped first";
  } else if (!options_.expect_file.empty()) {
    const SteadyClock::time_point verify_started = SteadyClock::now();
    outcome_.verified = true;
    if (!Ask("POST", "/api/verify", expect_body_, &status, &answer)) {
      outcome_.mismatch = answer;
      Say("verify: " + answer);
    } else {
      outcome_.verify_passed = status == 200;
      if (!outcome_.verify_passed) {
        // Every mismatch a line on stderr; the JUnit has them with the
        // verify's whole answer.
        for (const std::string& line : MismatchLines(status, answer)) {
          Say("verify: " + line);
          outcome_.mismatch += line + "\n";
        }
        outcome_.mismatch += answer;
      }
    }
    outcome_.verify_seconds = SecondsSince(verify_started);
  }
  if (journal_fd_ >= 0) {
    std::string journal;
    const bool asked = Ask("GET", "/api/calls", "", &status, &answer);
    const Json listing = Json::parse(answer, nullptr, false);
    if (!asked || status != 200 || !listing.is_object() ||
        !listing.contains("calls") || !listing["calls"].is_array()) {
      Say("--journal: the simulator gave no listing of the calls: " +
          answer.substr(0, 200));
    } else {
      for (const Json& call : listing["calls"]) journal += call.dump() + '\n';
      const std::uint64_t dropped = listing.value("dropped", std::uint64_t{0});
      if (dropped > 0) {
        Say("--journal: the first " + std::to_string(dropped) +
            " calls were no longer kept (the history keeps the last 10,000)");
      }
    }
    if (!WriteAll(journal_fd_, journal)) {
      Say("cannot write " + options_.journal_file + ": " +
          std::strerror(errno));
    }
    close(journal_fd_);
    journal_fd_ = -1;
  }
}

void Runner::StopAll() {
  // What it says as it stops is not the user's either.
  if (sim_says_ >= 0) {
    close(sim_says_);
    sim_says_ = -1;
  }
  if (command_says_ >= 0) {
    close(command_says_);
    command_says_ = -1;
  }
  if (sim_ > 0) {
    // With a log, the simulator stops as it does for a service manager, so
    // that its last lines are written; without one there is nothing to keep.
    kill(sim_, log_fd_ >= 0 ? SIGTERM : SIGKILL);
    const SteadyClock::time_point deadline = SteadyClock::now() + kStopTimeout;
    while (sim_ > 0 && SteadyClock::now() < deadline) {
      Reap();
      if (sim_ > 0) NextSignal(milliseconds(20));
    }
    if (sim_ > 0) kill(sim_, SIGKILL);
  }
  if (command_ > 0) kill(command_, SIGKILL);
  if (lifeline_ >= 0) {
    // The namespace's first process ends, and the kernel ends every other
    // process in it; it is gone once they are, ours reaped by us.
    close(lifeline_);
    lifeline_ = -1;
  }
  if (init_ > 0 || sim_ > 0 || command_ > 0) Reap(/*wait=*/true);
  // On the shared host: whatever the command left, as orphans come to us.
  for (int round = 0; round < 100; ++round) {
    Reap();
    const std::vector<pid_t> left = Children();
    if (left.empty()) break;
    for (pid_t pid : left) kill(pid, SIGKILL);
    NextSignal(milliseconds(10));
  }
  Reap();
  sim_ = -1;
  command_ = -1;
}

int RunMain(const std::vector<std::string>& args, const std::string& self) {
  RunOptions options;
  std::string error;
  if (!ParseRunOptions(args, &options, &error)) {
    SayLine(error);
    return kRunCannotRun;
  }
  if (options.help) {
    std::fputs(RunHelp().c_str(), stdout);
    return 0;
  }
  Runner runner(std::move(options), self);
  return runner.Run();
}

}  // namespace ptz_sim
