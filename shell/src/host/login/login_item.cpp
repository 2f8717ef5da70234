/*
 * Holds the state of one launch-at-login file (its path, its text, the program it starts and how
 * its folder is made) and acts on it: is_enabled checks for the file, enable validates and writes
 * it, disable removes it. Subclasses compute that state in setup and store it through set_item
 * before any of the three is called. Writing goes through a temporary file and rename, so the file
 * is either whole or left as it was.
 */
#include "host/login/login_item.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "host/bundle/restart.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/send_all.hpp"

namespace host {
namespace {

// The new text goes to a fresh file beside the old one and replaces it in one step, so a failed
// write never leaves a half-written file for the desktop to read at login.
Result<void> replace_file(const std::filesystem::path& file, std::string_view text) {
  static std::atomic<unsigned> counter{0};
  std::filesystem::path temporary = file;
  // The process ID plus a per-process counter gives each call its own temporary name, and O_EXCL
  // refuses a file already there.
  temporary += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  util::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd.valid()) return util::fail("cannot create " + temporary.string() + ": " + util::last_os_error_text());
  auto written = util::write_all(fd.get(), text);
  // A close failure is recorded only when the write succeeded, keeping the first error.
  if (fd.close() != 0 && written) written = util::fail(util::last_os_error_text());
  if (written && ::rename(temporary.c_str(), file.c_str()) != 0) written = util::fail(util::last_os_error_text());
  if (!written) {
    ::unlink(temporary.c_str());
    return util::fail("cannot write " + file.string() + ": " + written.error());
  }
  return {};
}

bool is_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// An existing folder counts as success, while an existing non-folder is reported as ENOTDIR.
Result<void> make_one_folder(const std::filesystem::path& folder, mode_t mode) {
  if (::mkdir(folder.c_str(), mode) == 0) return {};
  int error = errno;
  if (error == EEXIST && is_folder(folder)) return {};
  if (error == EEXIST) error = ENOTDIR;
  return util::fail("cannot create " + folder.string() + ": " + util::os_error_text(error));
}

}  // namespace

// Without a current executable the path is empty, which enable rejects as not absolute.
std::filesystem::path LoginItemPlugin::resolved_program() {
  auto exe = current_executable();
  if (!exe) return {};
  std::error_code error;
  auto resolved = std::filesystem::canonical(*exe, error);
  // An executable that cannot be resolved is kept as found; enable then reports it.
  return error ? *exe : resolved;
}

// text arrives as a Result so a failure to build it is kept and reported by enable, not by setup.
void LoginItemPlugin::set_item(std::filesystem::path file, Result<std::string> text, std::filesystem::path program,
                               FolderCreation folders) {
  file_ = std::move(file);
  text_ = std::move(text);
  program_ = std::move(program);
  folders_ = folders;
}

Result<bool> LoginItemPlugin::is_enabled() const {
  if (file_.empty()) return false;
  struct stat info {};
  return ::stat(file_.c_str(), &info) == 0;
}

// OwnFolderOnly makes just the parent, mode 0777; otherwise each component is tried in turn, e.g.
// "/home/u/.config/autostart" checks "/", "/home", "/home/u" and so on, making each missing one
// with mode 0700, both narrowed by the umask.
Result<void> LoginItemPlugin::make_folder() const {
  const std::filesystem::path folder = file_.parent_path();
  if (folders_ == FolderCreation::OwnFolderOnly) return make_one_folder(folder, 0777);
  std::filesystem::path partial;
  for (const auto& part : folder) {
    partial /= part;
    if (is_folder(partial)) continue;
    if (auto made = make_one_folder(partial, 0700); !made) return made;
  }
  return {};
}

Result<void> LoginItemPlugin::enable() const {
  if (file_.empty()) return util::fail("no home folder to hold the launch-at-login file");
  if (!program_.string().starts_with('/')) return util::fail("program path is not absolute: " + program_.string());
  struct stat info {};
  if (::stat(program_.c_str(), &info) != 0)
    return util::fail("program path " + program_.string() + ": " + util::last_os_error_text());
  // A text error is reported only after the path checks pass, and before any folder is made.
  if (!text_) return util::fail(text_.error());
  if (auto made = make_folder(); !made) return made;
  return replace_file(file_, text_.value());
}

Result<void> LoginItemPlugin::disable() const {
  if (file_.empty()) return util::fail("no home folder to hold the launch-at-login file");
  // ENOENT is not an error: a missing file already leaves the item disabled.
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT)
    return util::fail("cannot remove " + file_.string() + ": " + util::last_os_error_text());
  return {};
}

}  // namespace host
