#pragma once
// Unpacking an update package (a gzip-compressed tar whose entries lie under one top-level
// folder) into a folder, with that first path component dropped. Nothing may land outside the
// folder: no "..", no absolute paths, no links that lead out, no writing through links.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace host::updater {

// `destination` is an existing, empty folder.
util::Result<void> extract_package(std::span<const std::uint8_t> archive, const std::filesystem::path& destination);

// An entry's path without its first component, or none when nothing is left (the top folder
// itself). An error when the path is absolute or climbs with "..".
util::Result<std::optional<std::filesystem::path>> strip_first_component(std::string_view entry_path);

// Whether the symbolic link at `link` (relative to `root`) resolves, following the links it
// meets under `root`, to a place under `root`.
bool link_stays_inside(const std::filesystem::path& root, const std::filesystem::path& link);

}  // namespace host::updater
