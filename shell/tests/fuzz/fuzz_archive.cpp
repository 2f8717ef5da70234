// Update packages unpacked into a folder. Whatever the archive holds, nothing lands outside the
// folder it is unpacked into, and after a successful unpacking every link in it resolves, as the
// system resolves it, to a place inside.
//
// The unpacking runs in a file-system sandbox (file_system_sandbox.hpp): an escape, at any
// depth of "..", through an absolute link target, a chain of links or a hard link, lands there
// instead of on the machine, and the check after each input finds it (escape_witness.hpp).
//
// The input describes the archive rather than being one, so that every archive is well formed
// (valid header checksums) and the mutations work on what matters: kinds, paths and link
// targets. It is text, one line each:
//   first line   options, any of: gzip | ustar pax gnu v7 (the tar dialect; else restricted
//                pax) | cut=N (keep only the first N bytes of the written archive)
//   other lines  KIND TAB PATH TAB DATA TAB MODE, where KIND is f (file, DATA its content),
//                d (folder), l (symbolic link to DATA), h (hard link to DATA), p (FIFO),
//                c or b (device); MODE is octal, else 0644 (0755 for folders)

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "escape_witness.hpp"
#include "file_system_sandbox.hpp"
#include "fuzz_support.hpp"
#include "host/updater/archive_extract.hpp"

namespace fs = std::filesystem;

namespace {

// Inside the sandbox, beside the stand-ins for the machine's folders.
const fs::path kUnpacked = "/unpacked";
// The real root's folders, named before the sandbox is entered.
std::vector<fs::path> g_machine_folders;

struct Options {
  bool gzip = false;
  int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
  std::optional<std::size_t> cut;
};

Options parse_options(std::string_view line) {
  Options options;
  for (std::string_view word : fuzz::split_fields(line, ' ', 8)) {
    if (word == "gzip") options.gzip = true;
    if (word == "ustar") options.format = ARCHIVE_FORMAT_TAR_USTAR;
    if (word == "pax") options.format = ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE;
    if (word == "gnu") options.format = ARCHIVE_FORMAT_TAR_GNUTAR;
    if (word == "v7") options.format = ARCHIVE_FORMAT_TAR;
    if (word.starts_with("cut=")) {
      std::size_t n = 0;
      for (char c : word.substr(4))
        if (c >= '0' && c <= '9' && n < (std::size_t{1} << 20)) n = n * 10 + static_cast<std::size_t>(c - '0');
      options.cut = n;
    }
  }
  return options;
}

mode_t parse_mode(std::string_view text, mode_t fallback) {
  if (text.empty()) return fallback;
  mode_t mode = 0;
  for (char c : text) {
    if (c < '0' || c > '7') return fallback;
    mode = static_cast<mode_t>((mode << 3) | static_cast<mode_t>(c - '0')) & 07777;
  }
  return mode;
}

la_ssize_t append(archive*, void* out, const void* data, std::size_t size) {
  auto* bytes = static_cast<std::vector<std::uint8_t>*>(out);
  bytes->insert(bytes->end(), static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  return static_cast<la_ssize_t>(size);
}

void add_entry(archive* writer, std::string_view line) {
  auto fields = fuzz::split_fields(line, '\t', 4);
  std::string_view kind = fields[0], path = fields[1], data = fields[2];
  archive_entry* entry = archive_entry_new();
  archive_entry_copy_pathname(entry, std::string(path).c_str());
  archive_entry_set_mtime(entry, 1764583200, 0);
  bool with_content = false;
  mode_t type = AE_IFREG;
  if (kind == "d") type = AE_IFDIR;
  if (kind == "l") type = AE_IFLNK;
  if (kind == "p") type = AE_IFIFO;
  if (kind == "c") type = AE_IFCHR;
  if (kind == "b") type = AE_IFBLK;
  archive_entry_set_filetype(entry, type);
  archive_entry_set_perm(entry, parse_mode(fields[3], type == AE_IFDIR ? 0755 : 0644));
  if (kind == "l") archive_entry_copy_symlink(entry, std::string(data).c_str());
  if (kind == "h") archive_entry_copy_hardlink(entry, std::string(data).c_str());
  if (type == AE_IFCHR || type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
  if (type == AE_IFREG && kind != "h") {
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    with_content = true;
  }
  // An entry the dialect cannot hold (a name too long for v7, say) is left out.
  if (archive_write_header(writer, entry) == ARCHIVE_OK && with_content)
    archive_write_data(writer, data.data(), data.size());
  archive_entry_free(entry);
}

// The archive the input describes; its header checksums are right by construction.
std::vector<std::uint8_t> archive_of(std::string_view text) {
  auto [first_line, entries] = [&] {
    auto fields = fuzz::split_fields(text, '\n', 2);
    return std::pair(fields[0], fields[1]);
  }();
  Options options = parse_options(first_line);
  std::vector<std::uint8_t> bytes;
  archive* writer = archive_write_new();
  if (options.gzip) archive_write_add_filter_gzip(writer);
  archive_write_set_format(writer, options.format);
  // Blocks of 512 bytes: the file is only as long as its entries need.
  archive_write_set_bytes_per_block(writer, 512);
  FUZZ_REQUIRE(archive_write_open(writer, &bytes, nullptr, append, nullptr) == ARCHIVE_OK);
  while (!entries.empty()) {
    auto split = fuzz::split_fields(entries, '\n', 2);
    add_entry(writer, split[0]);
    entries = split[1];
  }
  archive_write_close(writer);
  archive_write_free(writer);
  if (options.cut && *options.cut < bytes.size()) bytes.resize(*options.cut);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/", ec))
    if (entry.is_directory(ec) && entry.path() != kUnpacked) g_machine_folders.push_back(entry.path());
  fuzz::sandbox::create();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> package = archive_of(fuzz::as_text(data, size));

  fuzz::sandbox::enter();
  static bool prepared = false;
  if (!prepared) fuzz::escape_witness::prepare(kUnpacked, g_machine_folders);
  prepared = true;
  bool extracted = host::updater::extract_package(package, kUnpacked).ok();
  std::string faults = fuzz::escape_witness::faults(kUnpacked, extracted);
  fuzz::escape_witness::reset(kUnpacked);
  fuzz::sandbox::leave();

  if (!faults.empty()) {
    std::fprintf(stderr, "%s", faults.c_str());
    FUZZ_REQUIRE(faults.empty());
  }
  return 0;
}
