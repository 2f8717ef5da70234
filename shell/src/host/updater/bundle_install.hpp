#pragma once
// Putting an unpacked update in the place of the installed bundle, keeping the old one until
// the new one is in place.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "host/updater/temp_folder.hpp"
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

// The bundle an install replaced, kept aside until the new one is known to start: a new
// program that cannot start must not be the only one left. Dropped, it is deleted.
class PreviousBundle {
 public:
  // Nothing kept: the administrator's command removes the old bundle itself.
  PreviousBundle() = default;
  PreviousBundle(TempFolder kept, std::filesystem::path bundle, InstallOps ops);

  // Moves the new bundle out of its place and the previous one back in; the new one is deleted.
  // When that fails, whatever is kept stays where the error says.
  util::Result<void> put_back();
  // Deletes the previous bundle now.
  void discard() { kept_.reset(); }

 private:
  std::optional<TempFolder> kept_;
  std::filesystem::path bundle_;
  InstallOps ops_;
};

// Unpacks `archive` and puts it in place of `bundle`. On failure the installed bundle is as it
// was and both temporary folders are gone; on success the extraction folder is the bundle and
// the old bundle is handed back.
util::Result<PreviousBundle> install_package(std::span<const std::uint8_t> archive, const std::filesystem::path& bundle,
                                             const InstallOps& ops = default_install_ops());

}  // namespace host::updater
