// ptz-sim: a simulated PTZ driver service on the loopback host, for trying
// ptzctl and the scripts around it without the device.
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log_writer.h"
#include "sim_options.h"
#include "simulator.h"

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

}  // namespace

int main(int argc, char* argv[]) {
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

  ptz_sim::Simulator simulator(options);
  if (!simulator.Start(&error)) {
    ptz_sim::SayOnStderr("ptz-sim: " + error);
    return 1;
  }
  ptz_sim::SayOnStderr(simulator.ListeningLine());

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
