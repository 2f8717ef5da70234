#include "host/updater/temp_folder.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "util/os_error.hpp"

namespace host::updater {

util::Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return util::fail(util::last_os_error_text());
  return TempFolder(std::filesystem::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace host::updater
