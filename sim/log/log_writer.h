// ptz-sim's command log: lines are queued by the service's threads and
// written by one thread of its own, so a log that nobody reads fast enough
// (or at all) never holds up a call.
#ifndef SIM_LOG_LOG_WRITER_H_
#define SIM_LOG_LOG_WRITER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "sim/log/command_log.h"

namespace ptz_sim {

class LogWriter {
 public:
  // Writes to descriptor `fd`, holding at most `capacity` lines, and
  // `capacity_bytes` of them, that wait. `name` names the descriptor in the
  // one line said on stderr if it fails; `format` is the log's, for the line
  // that counts dropped lines.
  LogWriter(int fd, std::string name, LogFormat format,
            std::size_t capacity = 4096, std::size_t capacity_bytes = 16 << 20);
  ~LogWriter();  // Stop(1 s) if not stopped yet.

  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  // Queues one line (with its newline) and returns at once. When the queue
  // is full (in lines or bytes) the line is dropped, and the count of dropped
  // lines is written as a line of its own before the next line that fits. Once
  // the descriptor has failed (its reader has gone), lines are dropped
  // silently.
  void Write(std::string line);

  // Writes what is queued for at most `grace`, then stops. A writer stuck on
  // a descriptor nobody reads is left behind, never waited for.
  void Stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the writer thread
};

// Says `line`, and a newline, on stderr unless it stays unwritable for half
// a second: what ptz-sim says as it runs and on its way out must never hang
// on a stderr that nobody reads.
void SayOnStderr(const std::string& line);

}  // namespace ptz_sim

#endif  // SIM_LOG_LOG_WRITER_H_
