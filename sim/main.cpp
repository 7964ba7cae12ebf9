// ptz-sim: a simulated PTZ driver service on the loopback host, for trying
// ptzctl and the scripts around it without the device.
#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "sim/log/log_writer.h"
#include "sim/program/sim_help.h"
#include "sim/program/sim_options.h"
#include "sim/program/simulator.h"
#include "sim/run/runner.h"

// Found by the time library, which then leaves this program's time alone: a
// ptz-sim started inside a run (by a script under test) keeps a clock of its
// own, and its waits must neither move the run's clock nor be moved by it.
extern "C" __attribute__((visibility("default"), used))
const char ptz_sim_keeps_its_own_time = 1;

namespace {

// While no call arrives for this long, the memory a load left behind goes
// back to the system instead of staying with the process.
constexpr std::chrono::seconds kTrimAfter{1};

// More descriptors where the hard limit allows; running out is survived
// either way, but should not be the first thing that happens.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
      limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Writes the ready line on the descriptor the starter handed over, and
// closes it: its end of the pipe then reads the line, then end of file.
void SayReady(int fd, const std::string& line) {
  const std::string text = line + "\n";
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n <= 0) break;  // a starter gone: nothing to tell
    done += static_cast<std::size_t>(n);
  }
  close(fd);
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc > 1 && std::string(argv[1]) == "run") {
    // The simulator a run starts is this program too.
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    return ptz_sim::RunMain(std::vector<std::string>(argv + 2, argv + argc),
                            n > 0
                                ? std::string(self, static_cast<std::size_t>(n))
                                : std::string(argv[0]));
  }
  ptz_sim::SimOptions options;
  std::string error;
  if (!ptz_sim::ParseSimOptions(std::vector<std::string>(argv + 1, argv + argc),
                                &options, &error)) {
    std::fprintf(stderr, "ptz-sim: %s\n", error.c_str());
    return 2;
  }
  if (options.help) {
    std::fputs(ptz_sim::SimHelp().c_str(), stdout);
    return 0;
  }
  if (options.version) {
    std::printf("%s\n", ptz_sim::SimVersion().c_str());
    return 0;
  }

  RaiseDescriptorLimit();
  // A log whose reader has gone must fail its writes, not kill the service.
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals before gRPC starts its threads, so that they all
  // inherit the mask and only sigtimedwait() below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // The starter's end is a stop signal, as from a service manager.
  if (options.exit_with_parent) prctl(PR_SET_PDEATHSIG, SIGTERM);

  ptz_sim::Simulator simulator(options);
  if (!simulator.Start(&error)) {
    ptz_sim::SayOnStderr("ptz-sim: " + error);
    return 1;
  }
  ptz_sim::SayOnStderr(simulator.ListeningLine());
  if (options.ready_fd >= 0) SayReady(options.ready_fd, simulator.ReadyLine());

  const timespec trim_after{kTrimAfter.count(), 0};
  std::uint64_t calls_seen = 0;
  while (sigtimedwait(&stop_signals, nullptr, &trim_after) < 0) {
    if (simulator.received() == calls_seen) malloc_trim(0);
    calls_seen = simulator.received();
  }
  simulator.Stop();
  ptz_sim::SayOnStderr(simulator.StoppedLine());
  return 0;
}
