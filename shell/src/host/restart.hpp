#pragma once
// Where the running program lives, and how it starts itself again after an update.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace host {

// Contents/Resources when the executable lies in Contents/MacOS of a bundle, else its own folder.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// The bundle folder (three levels above an executable inside Contents/MacOS), if any.
std::optional<std::filesystem::path> bundle_dir_for(const std::filesystem::path& executable);

// The program a restart starts: Contents/MacOS/<CFBundleExecutable of Contents/Info.plist> for an
// executable inside a bundle, else (or when that cannot be read) the executable itself.
std::filesystem::path restart_target_for(const std::filesystem::path& executable);

// CFBundleExecutable's string in an Info.plist text, if present.
std::optional<std::string> plist_bundle_executable(const std::string& plist_text);

// Starts the restart target with this process's arguments (without the program name) and
// standard streams, and does not wait for it.
void start_new_instance();

}  // namespace host
