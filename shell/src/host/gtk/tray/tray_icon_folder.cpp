/*
 * Creates a private temporary folder for tray icon SVGs and deletes its files and the folder when
 * the owner goes. create makes the folder with mkdtemp, add records each name before writing its
 * file exclusively, and the destructor unlinks every recorded file before removing the folder; a
 * move hands that duty to the new object.
 */
#include "host/gtk/tray/tray_icon_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/send_all.hpp"

namespace host::gtk {

namespace {

util::Result<void> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  // O_EXCL makes a second add of the same name fail here, leaving the first file in place;
  // O_NOFOLLOW refuses a symbolic link at the path, and 0600 limits the file to this user.
  util::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return util::fail("cannot create " + path.string() + ": " + util::last_os_error_text());
  auto written = util::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()});
  if (!written) return util::fail("cannot write " + path.string() + ": " + written.error());
  // The close result is checked too, since a write error may surface only then.
  if (fd.close() != 0) return util::fail("cannot write " + path.string() + ": " + util::last_os_error_text());
  return {};
}

}  // namespace

util::Result<TrayIconFolder> TrayIconFolder::create(const std::filesystem::path& parent) {
  std::string pattern = (parent / "quillet-tray-XXXXXX").string();
  // mkdtemp rewrites the Xs in place, so it needs a writable, zero-terminated copy of the pattern.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the folder with mode 0700 under a name no other process can have taken.
  if (::mkdtemp(buffer.data()) == nullptr)
    return util::fail("cannot create a folder for the tray icon in " + parent.string() + ": " +
                      util::last_os_error_text());
  return TrayIconFolder(std::filesystem::path(buffer.data()));
}

util::Result<void> TrayIconFolder::add(const std::string& icon_name, std::span<const std::uint8_t> svg) {
  // Keeps the file inside the folder: "..", "a/b" and ".hidden" are all refused.
  if (icon_name.empty() || icon_name.find('/') != std::string::npos || icon_name.starts_with('.'))
    return util::fail("invalid tray icon name " + icon_name);
  // Counted before writing: a partly written file is removed with the folder too.
  icon_names_.push_back(icon_name);
  return write_new_file(file(icon_name), svg);
}

TrayIconFolder::TrayIconFolder(TrayIconFolder&& other) noexcept
    : folder_(std::move(other.folder_)), icon_names_(std::move(other.icon_names_)) {
  // With an empty path the moved-from object's destructor does nothing.
  other.folder_.clear();
  other.icon_names_.clear();
}

TrayIconFolder::~TrayIconFolder() { remove(); }

void TrayIconFolder::remove() {
  if (folder_.empty()) return;
  for (const auto& name : icon_names_) ::unlink(file(name).c_str());
  ::rmdir(folder_.c_str());
  folder_.clear();
}

}  // namespace host::gtk
