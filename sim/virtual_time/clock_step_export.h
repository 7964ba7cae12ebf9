// What libptz-sim-step.so exports to the time library, which loads it by
// name at a program's first sleep.
#ifndef SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_
#define SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_

#include <cstddef>
#include <cstdint>

// Moves the simulator's manual clock on by `ms` (1 to a day), as
// StepSimClock() does with the control plane PTZ_SIM_HTTP names. 1 when
// done; 0, with a one-line reason in `error`, when not.
extern "C" int ptz_sim_step_clock(std::int64_t ms, char* error,
                                  std::size_t error_size);
using PtzSimStepClock = decltype(&ptz_sim_step_clock);

// Its file name, beside the time library.
inline constexpr char kPtzSimStepLibrary[] = "libptz-sim-step.so";

#endif  // SIM_VIRTUAL_TIME_CLOCK_STEP_EXPORT_H_
