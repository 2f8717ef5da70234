#include "app/sidecar/output.hpp"

#include <algorithm>

namespace app {
namespace {

// A buffer that grew past this for a long line is reallocated to its rest once the line ends.
constexpr std::size_t kKeptCapacity = 64 * 1024;

bool is_continuation_byte(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

// At least one whole UTF-8 sequence fits in a piece.
SidecarLineFramer::SidecarLineFramer(std::size_t max_line) : max_line_(std::max<std::size_t>(max_line, 4)) {}

void SidecarLineFramer::append(std::string_view bytes) {
  // Compact only when the consumed prefix dominates, so a long burst of lines is not copied
  // once per line.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

void SidecarLineFramer::finish() { finished_ = true; }

std::optional<SidecarLinePiece> SidecarLineFramer::next_piece() {
  const std::size_t rest = buffer_.size() - start_;
  std::size_t lf = buffer_.find('\n', start_ + scanned_);
  if (lf != std::string::npos) {
    std::size_t length = lf - start_;
    if (length > 0 && buffer_[lf - 1] == '\r') --length;
    if (length <= max_line_) return hand_out(length, lf + 1 - start_, true);
    scanned_ = lf - start_;
  } else {
    scanned_ = rest;
    if (finished_ && rest <= max_line_) {
      if (rest == 0) return std::nullopt;
      return hand_out(rest, rest, true);
    }
    // A CR at the end may yet be followed by its LF and go with it: it does not count.
    std::size_t known = rest;
    if (!finished_ && known > 0 && buffer_.back() == '\r') --known;
    if (known <= max_line_) return std::nullopt;
  }
  std::size_t cut = cut_before_sequence(max_line_);
  return hand_out(cut, cut, false);
}

SidecarLinePiece SidecarLineFramer::hand_out(std::size_t length, std::size_t consumed, bool ends_line) {
  SidecarLinePiece piece{buffer_.substr(start_, length), !in_line_, ends_line};
  start_ += consumed;
  scanned_ = scanned_ > consumed ? scanned_ - consumed : 0;
  in_line_ = !ends_line;
  // Clearing keeps the memory, and so does assigning a short string; swapping in a fresh string
  // of the rest frees the old one.
  if (ends_line && buffer_.capacity() > kKeptCapacity && (buffer_.size() - start_) * 4 < buffer_.capacity()) {
    std::string rest = buffer_.substr(start_);
    buffer_.swap(rest);
    start_ = 0;
  }
  return piece;
}

// Called with more than `length` bytes buffered: the piece ends before the sequence that the
// byte after it continues, unless that sequence is too long to be UTF-8 anyway.
std::size_t SidecarLineFramer::cut_before_sequence(std::size_t length) const {
  for (std::size_t cut = length; cut > 0 && length - cut <= 3; --cut)
    if (!is_continuation_byte(buffer_[start_ + cut])) return cut;
  return length;
}

}  // namespace app
