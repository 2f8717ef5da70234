#pragma once
// The administrator fallback of an install: the shell command that replaces the bundle, and
// that command as an AppleScript that asks for administrator rights.

#include <filesystem>
#include <string>
#include <string_view>

namespace host::updater {

// One shell word that the shell takes literally, whatever the characters.
std::string shell_quote(std::string_view text);

// `rm -rf '<bundle>' && mv -f '<extracted>' '<bundle>'`
std::string replace_bundle_command(const std::filesystem::path& bundle, const std::filesystem::path& extracted);

// An AppleScript string literal of `text`, quotes included.
std::string applescript_string(std::string_view text);

// `do shell script "<command>" with administrator privileges`
std::string admin_script(const std::filesystem::path& bundle, const std::filesystem::path& extracted);

}  // namespace host::updater
