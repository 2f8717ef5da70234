#include "app/data_folder.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace app {
namespace {

constexpr const char* kFolderName = "corvella-orvane";

std::optional<std::filesystem::path> home_folder() {
  if (const char* env = std::getenv("HOME"); env && *env) return std::filesystem::path(env);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd record{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == ERANGE)
    buffer.resize(buffer.size() * 2);
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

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
  return std::filesystem::path(".") / kFolderName;
}

std::filesystem::path data_folder() { return data_folder_from(std::getenv("XDG_DATA_HOME"), home_folder()); }

}  // namespace app
