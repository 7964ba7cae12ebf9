// A run's results, asked of its simulator once the command has ended: the
// counts (after the calls in flight have ended) and the verify of
// --expect; and the verify's refusal in lines of its own. (The journal is
// the simulator's own, written as it keeps each call.)
#ifndef SIM_RUN_RUN_RESULTS_H_
#define SIM_RUN_RUN_RESULTS_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "sim/run/control_asker.h"
#include "sim/run/run_report.h"

namespace ptz_sim {

// The verify's mismatches (its answer, and the answer's HTTP status), one
// short line each: the expected call's number from 1, what it expected,
// why, and what came instead ("call 2 (pan stop after 1500 ms): ...;
// came: ..."); or the error of a body it could not take.
std::vector<std::string> MismatchLines(int status, const std::string& answer);

// Reads an --expect file and checks it whole, as the verify will read it:
// a slip in the file is found before the script runs, not after. False,
// with why.
bool ReadExpected(const std::string& file, std::string* body,
                  std::string* error);

class RunResults {
 public:
  // What is said on the way (a mismatch, a journal cut short) goes to
  // `say`; a stop while a request waits marks `outcome` stopped.
  RunResults(ControlAsker* asker, RunOutcome* outcome,
             std::function<void(const std::string&)> say)
      : asker_(asker), outcome_(outcome), say_(std::move(say)) {}

  // The calls, failures and simulated time, once no call is in flight or
  // `settle` (real time) has passed.
  void Counts(std::chrono::milliseconds settle);
  // The verify of `expected` (an --expect file's body).
  void Verify(const std::string& expected);

 private:
  bool Ask(const std::string& method, const std::string& path,
           const std::string& body, ControlAnswer* answer, std::string* why);

  ControlAsker* const asker_;
  RunOutcome* const outcome_;
  const std::function<void(const std::string&)> say_;
};

}  // namespace ptz_sim

#endif  // SIM_RUN_RUN_RESULTS_H_
