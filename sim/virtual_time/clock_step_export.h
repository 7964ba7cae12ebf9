// What libptz-sim-step.so exports to virtual time's `sleep`, which loads it
// by name only outside a run, where it moves the clock through the control
// plane: inside one, its wait needs no HTTP client and loads none.
#ifndef SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_
#define SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_

#include <csignal>
#include <cstddef>
#include <cstdint>

// Moves the simulator's manual clock on by `ms` (0: only asks for it), as
// StepSimClock() does with the control plane PTZ_SIM_HTTP names, setting
// *step_sent as it does. 1 when done; 0, with a one-line reason in
// `error`, when not.
extern "C" int ptz_sim_step_clock(std::int64_t ms,
                                  volatile std::sig_atomic_t* step_sent,
                                  char* error, std::size_t error_size);
using PtzSimStepClock = decltype(&ptz_sim_step_clock);

// Its file name, in the folder above virtual-time/.
inline constexpr char kPtzSimStepLibrary[] = "libptz-sim-step.so";

#endif  // SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_
