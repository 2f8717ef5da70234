#pragma once
// Putting an unpacked update in the place of the installed bundle, keeping the old one until
// the new one is in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

#include "util/result.hpp"

namespace host::updater {

inline constexpr std::string_view kMoveFailed = "Failed to move the new app into place";

// The file-system steps an install takes, replaceable so that tests can make one of them fail.
struct InstallOps {
  // 0 or the errno of the failure.
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  // Runs the administrator script; whether it succeeded.
  std::function<bool(const std::string& script)> run_admin_script;
};

// rename(2), and no administrator runner: this platform has no AppleScript, so the fallback
// always reports failure.
InstallOps default_install_ops();

// Unpacks `archive` and puts it in place of `bundle`. On failure the installed bundle is as it
// was; both temporary folders are gone either way.
util::Result<void> install_package(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                                   const InstallOps& ops = default_install_ops());

}  // namespace host::updater
