// The first process of a run's PID namespace. It does nothing but reap the
// orphans that come to it; when it ends, the kernel ends every process in
// the namespace. It ends when the runner closes the lifeline, or dies.
#ifndef SIM_RUN_FIRST_PROCESS_H_
#define SIM_RUN_FIRST_PROCESS_H_

#include "sim/run/child.h"

namespace ptz_sim {

// What the forked first process runs, given the lifeline's read end: it
// closes every other descriptor it inherited (no listener, log or report
// of the runner's stays open in it) and reaps until the lifeline closes. Its
// exit status: 0 then, 125 when it could not set itself up.
int FirstProcess(int lifeline);

// Forks it, the caller having just entered the PID namespace, tied to the
// runner (`runner`: its pid as the child sees it, 0 from inside); on
// success *lifeline is the write end to close when the run is over.
bool StartFirstProcess(pid_t runner, Child* first, int* lifeline,
                       std::string* error);

}  // namespace ptz_sim

#endif  // SIM_RUN_FIRST_PROCESS_H_
