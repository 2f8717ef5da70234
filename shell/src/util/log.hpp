#pragma once
// The shell's log: one line per event on standard error, written with one write call so that
// lines of concurrent writers (the sidecar shares the stream, update tasks may overlap) do not
// interleave.

#include <string>
#include <string_view>

namespace util {

// Writes `text` and a line feed.
void write_log_line(std::string_view text);

// `text` with every control character written out, so that text from a peer (a server, a
// package) can neither split a log line nor drive the terminal: line feed, carriage return and
// tab as \n, \r and \t, the others (C0, DEL, and C1 when encoded as UTF-8) as \u{1b}. Everything
// else, bytes that are not UTF-8 included, stays as it is.
std::string escape_control_characters(std::string_view text);

}  // namespace util
