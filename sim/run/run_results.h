// What a run's results say in lines of its own: a verify's refusal, as the
// control plane words it, one mismatch a line.
#ifndef SIM_RUN_RUN_RESULTS_H_
#define SIM_RUN_RUN_RESULTS_H_

#include <string>
#include <vector>

namespace ptz_sim {

// The verify's mismatches (its answer, and the answer's HTTP status), one
// short line each: the expected call's number from 1, what it expected,
// why, and what came instead ("call 2 (pan stop after 1500 ms): ...;
// came: ..."); or the error of a body it could not take.
std::vector<std::string> MismatchLines(int status, const std::string& answer);

}  // namespace ptz_sim

#endif  // SIM_RUN_RUN_RESULTS_H_
