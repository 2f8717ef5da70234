#include "host/updater/bundle_install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "host/updater/admin_command.hpp"
#include "host/updater/archive_extract.hpp"
#include "host/updater/temp_folder.hpp"
#include "util/os_error.hpp"

namespace host::updater {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBackupPrefix = ".quillet-update-backup-";
constexpr std::string_view kExtractPrefix = ".quillet-update-new-";
constexpr std::string_view kMovedAside = "current_app";
constexpr std::string_view kWithdrawn = "withdrawn_app";

std::optional<dev_t> device_of(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_dev;
}

// Where an install's two temporary folders go.
struct TempPlacement {
  fs::path base;
  // EACCES or EPERM when the user may not write beside the bundle, so cannot move it either.
  int denied = 0;
};

// The system's temporary folder when it shares the bundle's file system; otherwise the bundle's
// own folder, because a rename cannot cross file systems and the old bundle must be movable
// back in one step. Where the user may not write beside the bundle, the system's folder after
// all: only the administrator's command can replace the bundle then, and it moves across file
// systems.
TempPlacement temp_placement_for(const fs::path& bundle) {
  std::error_code ec;
  fs::path system_temp = fs::temp_directory_path(ec);
  fs::path beside = bundle.parent_path();
  if (ec) return {beside};
  auto temp_device = device_of(system_temp);
  auto bundle_device = device_of(beside);
  if (!temp_device || !bundle_device || *temp_device == *bundle_device) return {system_temp};
  if (faccessat(AT_FDCWD, beside.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    // Taken before the path is copied: an allocation may change errno.
    int refused = errno;
    if (refused == EACCES || refused == EPERM) return {system_temp, refused};
  }
  return {beside};
}

}  // namespace

InstallOps default_install_ops() {
  InstallOps ops;
  ops.rename = [](const fs::path& from, const fs::path& to) {
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  ops.run_admin_script = [](const std::string&) { return false; };
  return ops;
}

PreviousBundle::PreviousBundle(TempFolder kept, fs::path bundle, InstallOps ops)
    : kept_(std::move(kept)), bundle_(std::move(bundle)), ops_(std::move(ops)) {}

util::Result<void> PreviousBundle::put_back() {
  if (!kept_) return util::fail("the previous version was not kept");
  fs::path previous = kept_->path() / kMovedAside;
  fs::path withdrawn = kept_->path() / kWithdrawn;
  if (int moved = ops_.rename(bundle_, withdrawn); moved != 0) {
    kept_->release();
    kept_.reset();
    return util::fail(util::os_error_text(moved) + "; the previous version was kept at " + previous.string());
  }
  if (int restored = ops_.rename(previous, bundle_); restored != 0) {
    // Never delete the only copy of the application.
    kept_->release();
    kept_.reset();
    return util::fail(util::os_error_text(restored) + "; the previous version could not be put back and was kept at " +
                      previous.string());
  }
  kept_.reset();  // the withdrawn bundle goes with the folder
  return {};
}

util::Result<PreviousBundle> install_package(std::span<const std::uint8_t> archive, const fs::path& bundle,
                                             const InstallOps& ops) {
  TempPlacement placement = temp_placement_for(bundle);
  auto backup = TempFolder::create(placement.base, kBackupPrefix);
  if (!backup) return util::fail(backup.error());
  auto extracted = TempFolder::create(placement.base, kExtractPrefix);
  if (!extracted) return util::fail(extracted.error());

  if (auto unpacked = extract_package(archive, extracted->path()); !unpacked) return util::fail(unpacked.error());
  // The new bundle takes the old one's access rights, not those of a private temporary folder.
  struct stat old_info {};
  if (stat(bundle.c_str(), &old_info) == 0) chmod(extracted->path().c_str(), old_info.st_mode & 0777);

  fs::path moved_aside = backup->path() / kMovedAside;
  int moved = placement.denied ? placement.denied : ops.rename(bundle, moved_aside);
  if (moved == EACCES || moved == EPERM) {
    if (!ops.run_admin_script(admin_script(bundle, extracted->path()))) return util::fail(std::string(kMoveFailed));
    utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
    return PreviousBundle();
  }
  if (moved != 0) return util::fail(util::os_error_text(moved));

  std::error_code ec;
  if (fs::symlink_status(bundle, ec).type() != fs::file_type::not_found) fs::remove_all(bundle, ec);
  if (int placed = ops.rename(extracted->path(), bundle); placed != 0) {
    std::string error = util::os_error_text(placed);
    if (int restored = ops.rename(moved_aside, bundle); restored != 0) {
      // Never delete the only copy of the application.
      backup->release();
      return util::fail(error + "; the previous version could not be put back and was kept at " + moved_aside.string());
    }
    return util::fail(error);
  }
  extracted->release();  // it is the bundle now
  utimensat(AT_FDCWD, bundle.c_str(), nullptr, 0);
  return PreviousBundle(std::move(backup.value()), bundle, ops);
}

}  // namespace host::updater
