// The calls kept between two cursors, written out a piece at a time for a
// streamed answer (a listing, the live view's recent calls). It holds one
// batch of the history's calls at most, and lets each go once written, so
// a reader that stops reading pins nothing the history has let go, and
// never more than a piece and a call.
#ifndef SIM_CONTROL_CALL_PIECES_H_
#define SIM_CONTROL_CALL_PIECES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/history/call_history.h"

namespace ptz_sim {

class CallPieces {
 public:
  // How each call is written: `before` and `after` around its JSON,
  // `between` the calls.
  struct Framing {
    std::string before;
    std::string after;
    std::string between;
  };

  // About this much is written at a time.
  static constexpr std::size_t kPiece = 64 * 1024;

  // The calls of `method` (empty: all) after `since`, up to `upto`. The
  // history must outlive it.
  CallPieces(const CallHistory* history, std::string method,
             std::uint64_t since, std::uint64_t upto, Framing framing);

  // Appends the next piece, at most kPiece bytes, to *out; false, with
  // nothing appended, once every call is written.
  bool Next(std::string* out);

 private:
  const CallHistory* const history_;
  const std::string method_;
  const std::uint64_t upto_;
  const Framing framing_;
  std::uint64_t cursor_;  // the batch after this is the next to take
  std::vector<std::shared_ptr<const std::string>> batch_;
  std::size_t index_ = 0;    // the call of the batch being written
  std::size_t offset_ = 0;   // of its JSON written so far
  bool framed_ = false;      // its `before` written
  std::size_t written_ = 0;  // calls written whole
};

}  // namespace ptz_sim

#endif  // SIM_CONTROL_CALL_PIECES_H_
