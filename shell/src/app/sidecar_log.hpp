#pragma once
// The supervisor's log: one line per event on standard error, written with one write call so
// that lines of concurrent writers (the sidecar shares the stream) do not interleave.

#include <string_view>

namespace app {

void write_log_line(std::string_view text);

}  // namespace app
