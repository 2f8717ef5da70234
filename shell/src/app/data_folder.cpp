/*
 * Picks the sidecar's per-user data folder for the platform, and falls back to a folder relative
 * to the working directory when no home is known.
 */
#include "app/data_folder.hpp"

#include "util/home_folder.hpp"

namespace app {
namespace {

constexpr const char* kFolderName = "corvella-orvane";

}  // namespace

std::filesystem::path data_folder_from([[maybe_unused]] const char* xdg_data_home_variable,
                                       const std::optional<std::filesystem::path>& home) {
#ifdef __APPLE__
  if (home) return *home / "Library/Application Support" / kFolderName;
#else
  // A relative value is ignored, as the base-directory rules require.
  if (xdg_data_home_variable && xdg_data_home_variable[0] == '/')
    return std::filesystem::path(xdg_data_home_variable) / kFolderName;
  if (home) return *home / ".local/share" / kFolderName;
#endif
  // Reached on macOS without a home, or elsewhere when there is neither an absolute XDG_DATA_HOME
  // nor a home.
  return std::filesystem::path(".") / kFolderName;
}

std::filesystem::path data_folder() { return data_folder_from(std::getenv("XDG_DATA_HOME"), util::home_folder()); }

}  // namespace app
