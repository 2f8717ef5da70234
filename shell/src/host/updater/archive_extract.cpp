/*
 * Unpacks a gzip tar held in memory into a folder, drops the first path component of each entry,
 * and refuses anything that could land outside that folder. extract_package drives the libarchive
 * reader and disk writer one entry at a time. strip_first_component rejects absolute and climbing
 * paths, and hard links must name a regular file that is already unpacked. Symbolic links are
 * resolved with link_stays_inside after they are written. Once all entries exist, check_all_links
 * walks the whole tree again with the same resolver, because a link written later can change where
 * an earlier one leads.
 */
#include "host/updater/archive_extract.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <system_error>
#include <vector>

#include "util/os_error.hpp"

namespace host::updater {
namespace fs = std::filesystem;

namespace {

// Limits how many symbolic links are followed while resolving one link, so a loop of links ends in
// a refusal instead of running forever.
constexpr int kMaxLinkHops = 40;

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriterDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Splits at '/' and drops empty parts, so repeated, leading and trailing slashes vanish: "a//b/"
// gives {"a","b"} and "" gives nothing. The loop runs while start <= size so that the part after
// the last slash is taken too.
std::vector<std::string> components_of(std::string_view path) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty()) parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string archive_error(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  return text ? std::string(text) : std::string(fallback);
}

// The disk writer keeps the errno of a failed system call beside its own short text ("Write
// failed"); without it the text would not say what went wrong.
std::string disk_error(archive* a, std::string_view fallback) {
  std::string text = archive_error(a, fallback);
  if (int number = archive_errno(a); number > 0) text += ": " + util::os_error_text(number);
  return text;
}

fs::path join(const fs::path& root, const std::vector<std::string>& parts) {
  fs::path out = root;
  for (const auto& part : parts) out /= part;
  return out;
}

// A hard link's target must already be a regular file reached through real folders only, so
// that linking cannot pick up anything outside the destination.
util::Result<void> check_hardlink_target(const fs::path& root, const fs::path& relative) {
  fs::path current = root;
  auto parts = components_of(relative.string());
  // lstat does not follow links, so a link anywhere on the way fails the folder or file test. An
  // empty path passes, but extract_package rejects that case before calling.
  for (std::size_t i = 0; i < parts.size(); ++i) {
    current /= parts[i];
    struct stat info {};
    if (lstat(current.c_str(), &info) != 0)
      return util::fail("hard link target " + relative.string() + ": " + util::last_os_error_text());
    bool last = i + 1 == parts.size();
    if (last ? !S_ISREG(info.st_mode) : !S_ISDIR(info.st_mode))
      return util::fail("the hard link target " + relative.string() + " is not a file inside the package");
  }
  return {};
}

// lexically_relative turns each path the walk yields back into the root-relative form that
// link_stays_inside expects. The iterator does not descend through folder links, and an iteration
// error stops the walk and becomes the result.
util::Result<void> check_all_links(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_symlink(ec) && !link_stays_inside(root, it->path().lexically_relative(root)))
      return util::fail("the update package holds a link that leads outside the application: " +
                        it->path().lexically_relative(root).string());
  }
  if (ec) return util::fail(util::os_error_text(ec.value()));
  return {};
}

}  // namespace

// ".." anywhere is an error. A "." in first place counts as the component to drop, and a "."
// elsewhere is skipped. "./app/bin" gives "app/bin", "top/./x" gives "x", and "top" gives none.
util::Result<std::optional<fs::path>> strip_first_component(std::string_view entry_path) {
  if (entry_path.starts_with('/'))
    return util::fail("the update package holds an absolute path: " + std::string(entry_path));
  auto parts = components_of(entry_path);
  fs::path out;
  bool first = true;
  for (const auto& part : parts) {
    if (part == "..") return util::fail("the update package holds a path that climbs out: " + std::string(entry_path));
    if (part == "." && !first) continue;
    if (first) {
      first = false;
      continue;
    }
    out /= part;
  }
  // The top folder's own entry leaves nothing; the caller skips it instead of failing.
  if (out.empty()) return std::optional<fs::path>();
  return std::optional<fs::path>(out);
}

// Resolves the target by hand, keeping the place reached as a stack of names under root. ".." pops
// a name, a component that is itself a link has its target spliced in front of the pending parts,
// and anything else is pushed. For link "a/l" with target "../c": the stack starts at {a}, ".."
// leaves {}, and "c" gives {c}, so the link stays inside. The target "../../x" fails on the second
// "..".
bool link_stays_inside(const fs::path& root, const fs::path& link) {
  std::vector<std::string> resolved = components_of(link.string());
  // An empty path names root itself, which is not a link.
  if (resolved.empty()) return false;
  resolved.pop_back();  // the link's target is read relative to its folder
  std::deque<std::string> pending;
  {
    std::error_code ec;
    fs::path target = fs::read_symlink(root / link, ec);
    if (ec || target.is_absolute()) return false;
    for (auto& part : components_of(target.string())) pending.push_back(std::move(part));
  }
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // Popping past the empty stack would climb above root.
      if (resolved.empty()) return false;
      resolved.pop_back();
      continue;
    }
    fs::path here = join(root, resolved) / part;
    struct stat info {};
    // A link met on the way is resolved relative to the folder holding it, which is the current
    // stack, before the rest of the path is read.
    if (lstat(here.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
      // Every followed link counts, nested ones included, so the 41st fails.
      if (++hops > kMaxLinkHops) return false;
      std::error_code ec;
      fs::path target = fs::read_symlink(here, ec);
      if (ec || target.is_absolute()) return false;
      auto target_parts = components_of(target.string());
      pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
      continue;
    }
    // Missing parts are resolved by name alone: they cannot lead anywhere yet.
    resolved.push_back(std::move(part));
  }
  return true;
}

util::Result<void> extract_package(std::span<const std::uint8_t> bytes, const fs::path& destination) {
  std::error_code ec;
  // libarchive refuses to write through symbolic links on the way; the destination's own path
  // may hold some (a temporary folder behind one), so it is resolved first.
  fs::path root = fs::canonical(destination, ec);
  if (ec) return util::fail(util::os_error_text(ec.value()));

  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  std::unique_ptr<archive, WriterDeleter> writer(archive_write_disk_new());
  if (!reader || !writer) return util::fail("the archive reader could not be created");
  // Only gzip and tar are enabled, so any other kind of archive fails to read.
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // No owner or set-id bits from the package; the mode is masked by the umask.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    return util::fail(archive_error(reader.get(), "the update package is not a readable archive"));

  while (true) {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // Warnings still give a usable header; only failed or fatal reads stop.
    if (status < ARCHIVE_WARN) return util::fail(archive_error(reader.get(), "damaged archive"));
    const char* name = archive_entry_pathname(entry);
    if (!name) return util::fail("the update package holds an entry without a path");
    auto stripped = strip_first_component(name);
    if (!stripped) return util::fail(stripped.error());
    // The top folder needs no writing because the destination already exists; its data is skipped.
    if (!stripped.value()) {
      archive_read_data_skip(reader.get());
      continue;
    }
    fs::path relative = *stripped.value();

    mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    // A hard link's target is stripped and checked like an entry path and then rewritten under
    // root. It must already have been unpacked by an earlier entry, or check_hardlink_target
    // fails.
    if (hardlink) {
      auto target = strip_first_component(hardlink);
      if (!target) return util::fail(target.error());
      if (!target.value()) return util::fail("the update package links to its top folder: " + std::string(name));
      if (auto ok = check_hardlink_target(root, *target.value()); !ok) return ok;
      archive_entry_set_hardlink(entry, (root / *target.value()).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      // Absolute targets are refused before writing; relative ones can only be judged once the
      // link exists on disk.
      if (!target || target[0] == '/')
        return util::fail("the update package holds a link that leads outside the application: " + relative.string());
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return util::fail("the update package holds an entry of an unsupported kind: " + relative.string());
    }
    // Writing to absolute paths under the canonical root lets the writer's dot-dot and link checks
    // cover the whole path.
    archive_entry_set_pathname(entry, (root / relative).c_str());

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN)
      return util::fail(disk_error(writer.get(), "an entry could not be unpacked"));
    // Folders, links and empty files carry no data blocks.
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      // The reader's offset is passed on, so each block lands at its place in the file.
      while ((status = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
        // A failed write is only a warning to libarchive; the file would be left short.
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK)
          return util::fail(disk_error(writer.get(), "an entry could not be unpacked"));
      }
      // The data loop ends with EOF once an entry is complete; any other status means the data
      // broke off.
      if (status != ARCHIVE_EOF) return util::fail(archive_error(reader.get(), "damaged archive"));
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN)
      return util::fail(disk_error(writer.get(), "an entry could not be unpacked"));
    // link_stays_inside reads the link from disk, so it can only run after the writer has created
    // it.
    if (type == AE_IFLNK && !link_stays_inside(root, relative))
      return util::fail("the update package holds a link that leads outside the application: " + relative.string());
  }
  // Closing the writer can still fail, so its result is checked before the tree is accepted.
  if (archive_write_close(writer.get()) != ARCHIVE_OK)
    return util::fail(disk_error(writer.get(), "the unpacked files could not be completed"));
  // Links checked one by one may still combine into a way out once all exist.
  return check_all_links(root);
}

}  // namespace host::updater
