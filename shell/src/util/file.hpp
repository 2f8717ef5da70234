#pragma once

#include <filesystem>
#include <string>

#include "util/result.hpp"

namespace util {

// The whole content of a regular file (opened close-on-exec, so a sidecar started meanwhile
// does not inherit it). Errors are operating-system texts; a folder is an error.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace util
