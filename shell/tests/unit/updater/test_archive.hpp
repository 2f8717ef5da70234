/*
 * make_tar_gz writes a gzip-compressed pax tar archive into memory from TarEntry descriptions,
 * which may describe directories, symbolic and hard links, and FIFOs as well as regular files.
 * read_file wraps the shared test reader, so a file that cannot be read compares as empty text.
 */
#pragma once
// Test-only gzip tar archives built in memory, with any entry a hostile package might hold.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/read_file.hpp"

namespace updater_test {

struct TarEntry {
  // Only File entries get a size and data in the archive. Both link kinds use data as the target,
  // and a Hardlink is written as a regular-file entry that names that target.
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string data;  // file contents, or the link target
  int mode = 0644;
};

inline std::vector<std::uint8_t> make_tar_gz(const std::vector<TarEntry>& entries) {
  // The archive is written into a fixed 1 MiB buffer, and used receives the number of bytes
  // actually filled.
  std::vector<std::uint8_t> out(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  // The loop body runs once. break leaves it early when the memory writer cannot be opened, and
  // archive_write_free below still runs in both cases.
  for (;;) {
    if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) break;
    for (const auto& e : entries) {
      archive_entry* entry = archive_entry_new();
      archive_entry_set_pathname(entry, e.path.c_str());
      archive_entry_set_perm(entry, e.mode);
      switch (e.kind) {
        case TarEntry::File:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
          break;
        case TarEntry::Dir:
          archive_entry_set_filetype(entry, AE_IFDIR);
          break;
        case TarEntry::Symlink:
          archive_entry_set_filetype(entry, AE_IFLNK);
          archive_entry_set_symlink(entry, e.data.c_str());
          break;
        case TarEntry::Hardlink:
          archive_entry_set_filetype(entry, AE_IFREG);
          archive_entry_set_hardlink(entry, e.data.c_str());
          break;
        case TarEntry::Fifo:
          archive_entry_set_filetype(entry, AE_IFIFO);
          break;
      }
      archive_write_header(a, entry);
      if (e.kind == TarEntry::File) archive_write_data(a, e.data.data(), e.data.size());
      archive_entry_free(entry);
    }
    archive_write_close(a);
    break;
  }
  archive_write_free(a);
  // used stays zero when nothing was written, and that is turned into an exception so the calling
  // test fails.
  if (used == 0) throw std::runtime_error("test archive could not be written");
  out.resize(used);
  return out;
}

// A file's whole content, or "" when it cannot be read (the tests compare contents).
inline std::string read_file(const std::filesystem::path& path) {
  auto content = test_support::read_file(path);
  return content ? content.value() : std::string();
}

}  // namespace updater_test
