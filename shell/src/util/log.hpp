#pragma once
// The shell's log: one line per event on standard error, written with one write call so that
// lines of concurrent writers (the sidecar shares the stream, update tasks may overlap) do not
// interleave.

#include <string_view>

namespace util {

// Writes `text` and a line feed.
void write_log_line(std::string_view text);

}  // namespace util
