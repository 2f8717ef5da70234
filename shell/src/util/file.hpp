#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace util {

// The content of a file that someone else may have replaced with anything: only a regular file
// (a link to one is followed) of at most `max_bytes` is read. Anything else is an error without
// waiting on it: a pipe is never opened for reading, a device never read from, and nothing
// beyond `max_bytes` + 1 bytes is read.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

}  // namespace util
