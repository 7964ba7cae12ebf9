// What the time library's parts share: its clock, its way to end a
// program, and what its timers tell its waits.
#ifndef SIM_VIRTUAL_TIME_TIME_PRELOAD_H_
#define SIM_VIRTUAL_TIME_TIME_PRELOAD_H_

#include <cstdint>
#include <string>

#include "sim/clock/published_clock.h"

namespace ptz_sim::preload {

// The run's clock; nullptr where calls are carried out on the real one
// (outside a run, or in a program that keeps its own time).
PublishedClock* Simulated();

// The clock to wait on: a program outside a run ends with one line.
PublishedClock* ClockToWaitOn();

// Ends the program with one line and status 125.
[[noreturn]] void Die(const std::string& why);

// At load: takes back what survives an exec (the process's alarm) and lets
// go of what does not (its POSIX timers, its timer descriptors).
void SetUpTimers(PublishedClock* clock);

// How many times a timer descriptor has gone off in this process: a wait
// on descriptors that its signal cut short and that sees this change goes
// on waiting, the descriptor now ready.
std::uint32_t TimerFdSignals();

}  // namespace ptz_sim::preload

#endif  // SIM_VIRTUAL_TIME_TIME_PRELOAD_H_
