#pragma once
// Where the running program lives, and how it starts itself again after an update.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace host {

// The file this process runs, as the system names it now; none when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The running program's resource folder (resource_dir_for its executable).
std::optional<std::filesystem::path> resource_folder();

// This process's arguments, program path first.
std::vector<std::string> current_command_line();

// Contents/Resources when the executable lies in Contents/MacOS of a bundle, else its own folder.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// The bundle folder (three levels above an executable inside Contents/MacOS), if any.
std::optional<std::filesystem::path> bundle_dir_for(const std::filesystem::path& executable);

// The program a restart starts: Contents/MacOS/<CFBundleExecutable of Contents/Info.plist> for an
// executable inside a bundle, else (or when that cannot be read) the executable itself.
std::filesystem::path restart_target_for(const std::filesystem::path& executable);

// CFBundleExecutable's string in an Info.plist text, if present.
std::optional<std::string> plist_bundle_executable(const std::string& plist_text);

// Whether `program` is a file this process may start: it exists, is a regular file (after links)
// and is executable for this process's effective user.
util::Result<void> check_startable(const std::filesystem::path& program);

// The restart target of the program this process was started as, once check_startable passes.
// Asked before anything is torn down, so that a restart that cannot happen leaves the
// application running.
util::Result<std::filesystem::path> new_instance_program();

// Starts `program` with this process's arguments (without the program name) and standard
// streams, and does not wait for it.
util::Result<void> start_new_instance(const std::filesystem::path& program);

}  // namespace host
