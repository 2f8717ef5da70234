#pragma once

#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>

#include "util/file.hpp"

namespace test_support {

// The whole content of a regular file, as the product reads one (/proc's files count as such).
inline util::Result<std::string> read_file(const std::filesystem::path& path) {
  return util::read_regular_file(path, std::numeric_limits<std::size_t>::max() - 1);
}

}  // namespace test_support
