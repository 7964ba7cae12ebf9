/*
 * Writes the history's calls as framed JSON, one piece per Next(). The position (batch, call,
 * offset in its JSON) is kept between pieces, so a call longer than a piece is cut and taken up
 * where it stopped.
 */
#include "sim/control/call_pieces.h"

#include <algorithm>
#include <utility>

namespace ptz_sim {

CallPieces::CallPieces(const CallHistory* history, std::string method,
                       std::uint64_t since, std::uint64_t upto, Framing framing)
    : history_(history),
      method_(std::move(method)),
      upto_(upto),
      framing_(std::move(framing)),
      cursor_(since) {}

bool CallPieces::Next(std::string* out) {
  const std::size_t start = out->size();
  while (out->size() - start < kPiece) {
    if (index_ == batch_.size()) {
      batch_ = history_->Batch(method_, cursor_, upto_, kPiece, &cursor_);
      index_ = 0;
      if (batch_.empty()) break;
    }
    const std::string& json = *batch_[index_];
    if (!framed_) {
      if (written_ > 0) *out += framing_.between;
      *out += framing_.before;
      framed_ = true;
    }
    // `between` and `before` may have taken the piece past kPiece; min() then makes the room 0
    // instead of letting the unsigned subtraction wrap.
    const std::size_t room = kPiece - std::min(kPiece, out->size() - start);
    const std::size_t n = std::min(room, json.size() - offset_);
    out->append(json, offset_, n);
    offset_ += n;
    // Full in mid-call: framed_ stays true, so the next piece goes on without a second `before`.
    // With a 6-byte `before`, a first call of 100,000 bytes gives 65,530 of them now and 34,470
    // next time.
    if (offset_ < json.size()) break;
    *out += framing_.after;
    batch_[index_++].reset();  // written: the history alone decides its fate
    offset_ = 0;
    framed_ = false;
    ++written_;
  }
  return out->size() > start;
}

}  // namespace ptz_sim
