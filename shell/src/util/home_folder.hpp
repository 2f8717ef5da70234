#pragma once

#include <filesystem>
#include <optional>

namespace util {

// The user's home folder: HOME when it is set and not empty, else the account record's. None
// when neither gives one.
std::optional<std::filesystem::path> home_folder();

}  // namespace util
