#pragma once
// The settings file "config.json" in the data folder: written by the sidecar, only ever read here,
// afresh at every use.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "util/json.hpp"

namespace app {

// The sidecar keeps a handful of short members in the file; anything this large is not its
// settings. The bound keeps a runaway or planted file from holding up the main thread, which
// reads it at start-up and when the menu is built.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{1} << 20;

// The whole file as UTF-8 text, or none when it is missing or unreadable, not a regular file
// (a link to one is followed), larger than kMaxSettingsFileBytes, or not UTF-8.
std::optional<std::string> read_text_file(const std::filesystem::path& path);

std::optional<util::Json> read_config_value(const std::optional<std::string>& text);
bool is_paired(const std::optional<util::Json>& value);

// The backend server address in use: "server" of config.json when it is non-empty text,
// else the production address. Reads the file afresh on every call; never fails.
std::string active_server();

}  // namespace app
