#pragma once
// Splits the sidecar's output stream into lines: a line ends at LF, and one CR directly before
// that LF goes with it. A last line without LF is handed out unchanged when the stream ends.
//
// A line longer than the bound is handed out in pieces of at most the bound, so that a sidecar
// that never ends its line cannot grow the shell without limit; no byte is lost. A piece is cut
// before a UTF-8 sequence rather than inside it, so the pieces of a valid line are valid text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app {

// The sidecar's real lines (the handshake, its diagnostics) are at most a few kilobytes; 1 MiB
// leaves room for any dump a sidecar might print and still bounds what one line holds.
inline constexpr std::size_t kMaxSidecarLineBytes = std::size_t{1} << 20;

struct SidecarLinePiece {
  std::string text;
  bool starts_line = true;  // false: the line began in an earlier piece
  bool ends_line = true;    // false: the line goes on in the next piece
};

class SidecarLineFramer {
 public:
  explicit SidecarLineFramer(std::size_t max_line = kMaxSidecarLineBytes);

  void append(std::string_view bytes);
  // The stream has ended: what is left is the last line.
  void finish();
  // The next complete line or piece, if one is buffered.
  std::optional<SidecarLinePiece> next_piece();

 private:
  SidecarLinePiece hand_out(std::size_t length, std::size_t consumed, bool ends_line);
  std::size_t cut_before_sequence(std::size_t length) const;

  std::size_t max_line_;
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
  bool in_line_ = false;     // a piece of the current line has been handed out
  bool finished_ = false;
};

}  // namespace app
