#include "util/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace util {

void write_log_line(std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  std::string_view rest = line;
  // One call in practice; the loop only finishes a write cut short by a signal or a full pipe.
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nowhere to log to; the shell carries on
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace util
