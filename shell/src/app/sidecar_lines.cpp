#include "app/sidecar_lines.hpp"

namespace app {

void SidecarLineFramer::append(std::string_view bytes) {
  // Compact only when the consumed prefix dominates, so a long burst of lines is not copied
  // once per line.
  if (start_ > 0 && start_ * 2 >= buffer_.size()) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> SidecarLineFramer::next_line() {
  std::size_t lf = buffer_.find('\n', start_ + scanned_);
  if (lf == std::string::npos) {
    scanned_ = buffer_.size() - start_;
    return std::nullopt;
  }
  std::size_t line_end = lf;
  if (line_end > start_ && buffer_[line_end - 1] == '\r') --line_end;
  std::string line = buffer_.substr(start_, line_end - start_);
  start_ = lf + 1;
  scanned_ = 0;
  return line;
}

std::optional<std::string> SidecarLineFramer::finish() {
  std::optional<std::string> rest;
  if (start_ < buffer_.size()) rest = buffer_.substr(start_);
  buffer_.clear();
  start_ = 0;
  scanned_ = 0;
  return rest;
}

}  // namespace app
