#include "sim/run/runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <utility>

#include "sim/base/descriptor.h"
#include "sim/base/loopback.h"
#include "sim/run/first_process.h"
#include "sim/run/isolation.h"
#include "sim/run/run_results.h"

namespace ptz_sim {
namespace {

using Json = nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long the simulator has to say it is ready, and to stop with its log
// written.
constexpr milliseconds kReadyTimeout{10000};
constexpr milliseconds kStopTimeout{3000};
// How long the calls still in flight when the command ends have to end.
constexpr milliseconds kSettleTimeout{2000};
// How long a request to the control plane may take; once the run has
// been stopped, its results come soon or not at all: a simulator stalled
// must not hold up the stop.
constexpr int kAskSeconds = 30;
constexpr int kStoppedAskSeconds = 2;
// The lines of the command's stderr a failed case's JUnit text keeps.
constexpr std::size_t kCommandTailLines = 20;

void SayLine(const std::string& line) {
  std::fprintf(stderr, "ptz-sim run: %s\n", line.c_str());
  std::fflush(stderr);
}

// What failed, and the error it failed with.
std::string Why(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// A report file, opened before anything runs: one that cannot be written
// is found then, not after the command.
int OpenReport(const std::string& path) {
  return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

double SecondsSince(SteadyClock::time_point since) {
  return std::chrono::duration<double>(SteadyClock::now() - since).count();
}

void NonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// The first line of what a descriptor holds now, without waiting.
std::string FirstLineNow(int fd) {
  char buffer[4096];
  NonBlocking(fd);
  const ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0) return "";
  std::string text(buffer, static_cast<std::size_t>(n));
  const std::size_t end = text.find('\n');
  return end == std::string::npos ? text : text.substr(0, end);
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
  asker_.set_read_seconds(kAskSeconds);
}

Runner::~Runner() {
  for (int fd : watch_fds_) close(fd);
  for (int fd : {log_fd_, lifeline_, junit_fd_, journal_fd_}) {
    if (fd >= 0) close(fd);
  }
}

bool Runner::Say(const std::string& line) {
  said_ = line;
  SayLine(line);
  return false;
}

int Runner::Run() {
  if (!Prepare() || !Isolate() || !StartSimulator() || !StartCommand()) {
    StopAll();
    return NotRun();
  }
  if (!WaitForCommand()) {
    // Stopped (a CI job's timeout, ^C): what the run did until then is
    // reported all the same, marked as stopped, the command ended first.
    outcome_.stopped_by = supervisor_.stop_signal();
    command_.End();
    NoteCommand();
    asker_.set_read_seconds(kStoppedAskSeconds);
  }
  Report();
  StopAll();
  outcome_.wall_seconds = SecondsSince(started_);
  WriteJunit();
  std::fprintf(stderr, "%s\n", SummaryLine(outcome_).c_str());
  return RunExitStatus(outcome_);
}

int Runner::NotRun() {
  // The report says why nothing ran, or what ran until the stop.
  const int stop = supervisor_.stop_signal();
  if (stop != 0) {
    outcome_.stopped_by = stop;
  } else {
    outcome_.error = said_.empty() ? "the run could not be made" : said_;
  }
  outcome_.wall_seconds = SecondsSince(started_);
  WriteJunit();
  return stop != 0 ? 128 + stop : kRunCannotRun;
}

void Runner::WriteJunit() {
  if (junit_fd_ < 0) return;
  if (!WriteAll(junit_fd_, JunitXml(outcome_))) {
    SayLine(Why("cannot write " + options_.junit_file));
  }
  close(junit_fd_);
  junit_fd_ = -1;
}

bool Runner::Prepare() {
  // Stop signals and children's ends come through one descriptor, so that
  // every wait below also hears them.
  std::string error;
  if (!supervisor_.Start(&error)) return Say(error);
  // The reports first: a run that cannot be made still says why in its
  // JUnit, and one whose reports cannot be written is not made.
  for (auto [path, fd] : {std::pair{&options_.junit_file, &junit_fd_},
                          std::pair{&options_.journal_file, &journal_fd_}}) {
    if (path->empty()) continue;
    *fd = OpenReport(*path);
    if (*fd < 0) return Say(Why("cannot write " + *path));
  }
  if (options_.manual_clock && !tools_.Find(self_, &error)) return Say(error);
  if (!options_.expect_file.empty() &&
      !ReadExpected(options_.expect_file, &expect_body_, &error)) {
    return Say(error);
  }
  if (!options_.log_file.empty()) {
    log_fd_ = OpenReport(options_.log_file);
    if (log_fd_ < 0) {
      return Say(Why("--log: cannot write " + options_.log_file));
    }
  }
  if (options_.watch_port >= 0) {
    // Bound now, on the machine's own network: the run's is not made yet.
    int port = 0;
    if (!BindLoopbackListeners(options_.watch_port, &watch_fds_, &port,
                               &error)) {
      return Say("--watch: " + error);
    }
    // Any local user reaches the machine's loopback: the page and every
    // request it makes carry a token only this URL gives.
    if (!RandomHex(16, &watch_token_)) return Say(Why("getrandom"));
    Say("watch this run at http://localhost:" + std::to_string(port) +
        "/?token=" + watch_token_);
  }
  // The clock is in memory, handed out on an abstract socket of the run's
  // network namespace (the machine's under --shared-host, where the
  // simulator hands it to our own user alone): a name nobody can guess,
  // and no file that a kill -9 of the run would leave behind.
  std::string hex;
  if (options_.manual_clock && !RandomHex(16, &hex)) {
    return Say(Why("getrandom"));
  }
  if (options_.manual_clock) clock_socket_ = "ptz-sim-clock-" + hex;
  return true;
}

bool Runner::Isolate() {
  std::string error;
  if (options_.shared_host) {
    // One run at a time on the machine's ports; the one before is waited
    // for, and a stop signal meanwhile is heard. Orphans of the command
    // come to us, and are ended with the run.
    const auto say = [this](const std::string& line) { Say(line); };
    return lock_.Take(&supervisor_, say) == SharedHostLock::Taken::kTaken &&
           (AdoptOrphans(&error) || Say(error));
  }
  if (!EnterPrivateNamespaces(&error)) return Say(error);
  // When the namespace's first process ends, every process of the run ends
  // with it.
  return StartFirstProcess(0, &first_, &lifeline_, &error) || Say(error);
}

bool Runner::StartSimulator() {
  int ready[2];
  int said[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return Say(Why("pipe"));
  if (pipe2(said, O_CLOEXEC) != 0) {
    close(ready[0]);
    close(ready[1]);
    return Say(Why("pipe"));
  }
  ChildSetup setup;
  setup.argv = {self_};
  // The journal is the simulator's to write, as it keeps each call.
  const SimulatorFds fds{ready[1], journal_fd_, watch_fds_};
  for (std::string& arg :
       SimulatorArgs(options_, clock_socket_, log_fd_ >= 0, fds)) {
    setup.argv.push_back(std::move(arg));
  }
  setup.keep = {ready[1]};
  if (journal_fd_ >= 0) setup.keep.push_back(journal_fd_);
  setup.keep.insert(setup.keep.end(), watch_fds_.begin(), watch_fds_.end());
  if (!watch_token_.empty()) {
    setup.env = OurEnvironment();
    SetVariable(&setup.env, "PTZ_SIM_WATCH_TOKEN", watch_token_);
  }
  setup.stdio[0] = ChildSetup::kNull;
  setup.stdio[1] = log_fd_ >= 0 ? log_fd_ : ChildSetup::kNull;
  setup.stdio[2] = said[1];
  setup.own_group = true;  // a terminal's ^C is the command's
  // Until its own --exit-with-parent takes over: the runner may die before
  // the simulator has started.
  setup.runner = RunnerAsChildrenSeeIt();
  setup.exec_says = "cannot run ";
  std::string error;
  const bool started = sim_.Start(setup, &error);
  close(ready[1]);
  close(said[1]);
  for (int fd : watch_fds_) close(fd);
  watch_fds_.clear();
  if (!started) {
    close(ready[0]);
    close(said[0]);
    return Say(error);
  }

  // One line once both listeners accept; end of file if it never will.
  std::string line;
  const bool stopped = supervisor_.ReadLine(ready[0], kReadyTimeout, &line) ==
                       Supervisor::Waited::kStopped;
  close(ready[0]);
  const Json ready_json = Json::parse(line, nullptr, false);
  if (stopped || !ready_json.is_object() || !ready_json.contains("http_port") ||
      !ready_json["http_port"].is_number_integer()) {
    const std::string why = stopped ? "" : FirstLineNow(said[0]);
    close(said[0]);
    if (stopped) return false;
    return Say(why.empty()
                   ? "the simulator did not say it was ready within " +
                         std::to_string(kReadyTimeout.count() / 1000) + " s"
                   : "the simulator did not start: " + why);
  }
  // What it said as it started (where it listens) is not the user's; what
  // it says from now on (why the run's clock stands still, say) is passed
  // on as it comes.
  sim_says_.Start(said[0]);
  sim_says_.Drop();
  asker_.set_port(ready_json["http_port"].get<int>());
  http_port_ = ready_json["http_port"].get<int>();
  return true;
}

bool Runner::StartCommand() {
  ChildSetup setup;
  setup.argv = options_.command;
  setup.env = CommandEnvironment(OurEnvironment(), http_port_,
                                 options_.manual_clock ? &tools_ : nullptr,
                                 clock_socket_);
  // Where a JUnit is made, its stderr comes through us: passed on as it
  // comes, its last lines kept for a failed case's text.
  int says[2] = {-1, -1};
  if (!options_.junit_file.empty() && pipe2(says, O_CLOEXEC) != 0) {
    return Say(Why("cannot start the command: pipe"));
  }
  if (says[1] >= 0) setup.stdio[2] = says[1];
  // In the run's namespace its end would end the command too; on the
  // shared host only this does.
  setup.runner = RunnerAsChildrenSeeIt();
  setup.exec_says = "ptz-sim run: ";
  setup.exits_as_command = true;
  command_started_ = SteadyClock::now();
  std::string error;
  const bool started = command_.Start(setup, &error);
  if (says[1] >= 0) close(says[1]);
  if (!started) {
    if (says[0] >= 0) close(says[0]);
    return Say("cannot start the command: " + error);
  }
  if (says[0] >= 0) {
    command_says_.Start(says[0]);
  }
  return true;
}

bool Runner::WaitForCommand() {
  if (command_.WaitFor(milliseconds(-1)) != Supervisor::Waited::kEnded) {
    return false;
  }
  NoteCommand();
  return true;
}

void Runner::NoteCommand() {
  int status = 0;
  if (command_noted_ || !command_.Ended(&status)) return;
  command_noted_ = true;
  outcome_.command_seconds = SecondsSince(command_started_);
  if (WIFSIGNALED(status)) {
    outcome_.signal = WTERMSIG(status);
  } else {
    outcome_.exit_code = WEXITSTATUS(status);
  }
}

void Runner::Report() {
  // What the command wrote last, up to what is there now: what it left
  // running may write on, which is passed on until the run ends.
  command_says_.Drain(64);
  outcome_.stderr_tail = LastLines(command_says_.tail(), kCommandTailLines);
  int sim_status = 0;
  if (sim_.Ended(&sim_status)) {
    Say("the simulator ended during the run (status " +
        std::to_string(sim_status) + ")");
  }
  RunResults results(&asker_, &outcome_,
                     [this](const std::string& line) { Say(line); });
  results.Counts(outcome_.stopped_by != 0 ? milliseconds(0) : kSettleTimeout);
  if (!options_.expect_file.empty()) results.Verify(expect_body_);
}

void Runner::StopAll() {
  // What the simulator says as it stops is not the user's either.
  sim_says_.Close();
  command_says_.Close();
  if (sim_.running()) {
    // With a log, the simulator stops as it does for a service manager, so
    // that its last lines are written; without one there is nothing to keep.
    sim_.Kill(log_fd_ >= 0 ? SIGTERM : SIGKILL);
    const SteadyClock::time_point deadline = SteadyClock::now() + kStopTimeout;
    while (sim_.running() && SteadyClock::now() < deadline) {
      sim_.WaitFor(std::chrono::duration_cast<milliseconds>(
          deadline - SteadyClock::now()));
    }
    sim_.End();
  }
  command_.End();
  NoteCommand();
  if (lifeline_ >= 0) {
    // The namespace's first process ends, and the kernel ends every other
    // process in it; it is gone once they are.
    close(lifeline_);
    lifeline_ = -1;
    first_.WaitFor(kStopTimeout);
    first_.End();
  }
  // On the shared host: whatever the command left, as orphans come to us.
  if (options_.shared_host) EndOrphans(&supervisor_);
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
