#include "host/updater/temp_folder.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <system_error>
#include <vector>

#include "util/os_error.hpp"

namespace host::updater {

util::Result<TempFolder> TempFolder::create(const std::filesystem::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) return util::fail(util::last_os_error_text());
  return TempFolder(std::filesystem::path(pattern));
}

TempFolder::TempFolder(TempFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

namespace {

// Gives the owner full rights on every folder under `root`, each before it is entered: a package
// may hold folders without write (or read) permission, whose entries could not be removed.
void open_up_folders(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> pending{root};
  while (!pending.empty()) {
    std::filesystem::path folder = std::move(pending.back());
    pending.pop_back();
    struct stat info {};
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) continue;
    if ((info.st_mode & S_IRWXU) != S_IRWXU) chmod(folder.c_str(), (info.st_mode & 07777) | S_IRWXU);
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      if (it->symlink_status(ec).type() == std::filesystem::file_type::directory) pending.push_back(it->path());
  }
}

}  // namespace

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  if (!ec) return;
  open_up_folders(path_);
  std::filesystem::remove_all(path_, ec);
}

}  // namespace host::updater
