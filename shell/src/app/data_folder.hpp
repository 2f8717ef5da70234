#pragma once
// Where the sidecar keeps its data (the shell reads config.json there): "corvella-orvane" in the
// platform's per-user data folder. Created by the sidecar's start, never here.

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace app {

// On Linux "$XDG_DATA_HOME/corvella-orvane" when that variable is an absolute path, else
// "<home>/.local/share/corvella-orvane"; on macOS "<home>/Library/Application Support/
// corvella-orvane". The home folder is HOME when set and not empty, else the account's. Without
// a home folder (and on Linux without XDG_DATA_HOME) "./corvella-orvane", relative to the
// working folder. Creates nothing and cannot fail.
std::filesystem::path data_folder();

// data_folder() from the given values: the XDG_DATA_HOME variable (ignored on macOS) and the
// home folder.
std::filesystem::path data_folder_from(const char* xdg_data_home_variable,
                                       const std::optional<std::filesystem::path>& home);

}  // namespace app
