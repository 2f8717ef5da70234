#pragma once
// Splits the sidecar's output stream into lines: a line ends at LF, and one CR directly before
// that LF goes with it. A last line without LF is handed out unchanged when the stream ends.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace app {

class SidecarLineFramer {
 public:
  void append(std::string_view bytes);
  // The next complete line, if one is buffered.
  std::optional<std::string> next_line();
  // At the end of the stream: the unterminated rest, if any. The framer is empty afterwards.
  std::optional<std::string> finish();

 private:
  std::string buffer_;
  std::size_t start_ = 0;    // first byte not yet handed out
  std::size_t scanned_ = 0;  // bytes from start_ already known to hold no LF
};

}  // namespace app
