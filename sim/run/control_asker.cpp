/*
 * Makes one control-plane request by forking a child that does the blocking exchange and sends the
 * result back over a pipe, while this process waits in the supervisor, where a stop signal can cut
 * the wait short. The text on the pipe is the status in digits, a newline, then the body; status 0
 * stands for no answer, with the reason as its body. A stop sets a flag that makes each later
 * request return kStopped without forking.
 */
#include "sim/run/control_asker.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sim/base/descriptor.h"
#include "sim/run/child.h"

namespace ptz_sim {

// An answer the run reads whole: a listing of many calls is long.
constexpr std::size_t kMaxRunAnswer = 256 * 1024 * 1024;

ControlAsker::Asked ControlAsker::Ask(const std::string& method,
                                      const std::string& path,
                                      const std::string& body,
                                      ControlAnswer* answer, std::string* why) {
  if (stopped_) {
    *why = "stopped while waiting for the simulator";
    return Asked::kStopped;
  }
  // The child writes the status, a newline, and the body.
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return Asked::kNoAnswer;
  }
  ControlRequest request;
  request.method = method;
  request.path = path;
  request.body = body;
  request.connect_seconds = read_seconds_;
  request.read_seconds = read_seconds_;
  request.max_answer = kMaxRunAnswer;
  const ControlAddress address = address_;
  const int write_end = out[1];
  ChildSetup setup;
  setup.runner = runner_;
  setup.work = [&request, address, write_end] {
    ControlAnswer got;
    std::string no;
    const std::string said =
        AskControlPlane(address, request, &got, &no)
            ? std::to_string(got.status) + "\n" + got.body
            : "0\nno answer from the simulator (" + no + ")";
    return WriteAll(write_end, said) ? 0 : 1;
  };
  Child asker(supervisor_);
  std::string error;
  const bool started = asker.Start(setup, &error);
  // The pipe reaches its end only when every write end is closed, so this copy has to go before
  // the read below; the child keeps its own.
  close(out[1]);
  if (!started) {
    close(out[0]);
    *why = error;
    return Asked::kNoAnswer;
  }
  std::string said;
  const int read_end = out[0];
  if (supervisor_->Read(read_end, std::chrono::milliseconds(-1), false,
                        &said) == Supervisor::Waited::kStopped) {
    // Stopped while it waits: what is known so far is the report.
    stopped_ = true;
  }
  close(read_end);
  asker.End();  // killed if it still asks; reaped
  if (stopped_) {
    *why = "stopped while waiting for the simulator";
    return Asked::kStopped;
  }
  const std::size_t line = said.find('\n');
  // "200\n{}" gives status 200 and body "{}", as atoi stops at the newline. Text without a
  // newline, as when the child died before it wrote, counts as status 0.
  answer->status = line == std::string::npos ? 0 : std::atoi(said.c_str());
  answer->body = line == std::string::npos ? "" : said.substr(line + 1);
  if (answer->status != 0) return Asked::kAnswered;
  *why =
      line == std::string::npos ? "no answer from the simulator" : answer->body;
  return Asked::kNoAnswer;
}

}  // namespace ptz_sim
