// Update packages unpacked into a temporary folder. Whatever the archive holds, nothing lands
// outside the folder it is unpacked into, and after a successful unpacking every link in it
// resolves, as the system resolves it, to a place inside.
//
// The input is a tar archive; the target compresses it with gzip first, so mutations reach the
// tar headers. An input that already is gzip data is taken as it is.

#include <archive.h>
#include <archive_entry.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "fuzz_support.hpp"
#include "host/updater/archive_extract.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_sandbox;

std::vector<std::uint8_t> gzip(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out(size + size / 2 + 1024);
  std::size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  if (archive_write_header(a, entry) != ARCHIVE_OK || archive_write_data(a, data, size) < 0) std::abort();
  archive_entry_free(entry);
  if (archive_write_close(a) != ARCHIVE_OK) std::abort();
  archive_write_free(a);
  out.resize(used);
  return out;
}

bool is_inside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char sandbox[] = "/tmp/quillet-fuzz-archive-XXXXXX";
  if (!::mkdtemp(sandbox)) std::abort();
  g_sandbox = fs::canonical(sandbox);
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_sandbox, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> package =
      size >= 2 && data[0] == 0x1f && data[1] == 0x8b ? std::vector<std::uint8_t>(data, data + size) : gzip(data, size);
  // Two levels below the sandbox, so that a path climbing out one or two levels still lands
  // where it is seen.
  const fs::path middle = g_sandbox / "a";
  const fs::path destination = middle / "b" / "unpacked";
  fs::create_directories(destination);

  auto extracted = host::updater::extract_package(package, destination);

  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(g_sandbox, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (path == middle || path == middle / "b" || path == destination) continue;
    if (!is_inside(path, destination)) {
      std::fprintf(stderr, "unpacked outside its folder: %s\n", path.c_str());
      FUZZ_REQUIRE(is_inside(path, destination));
    }
    if (extracted && it->is_symlink(ec)) {
      fs::path resolved = fs::weakly_canonical(path, ec);
      FUZZ_REQUIRE(!ec && (resolved == destination || is_inside(resolved, destination)));
    }
  }
  FUZZ_REQUIRE(!ec);
  fs::remove_all(middle, ec);
  FUZZ_REQUIRE(!ec);
  return 0;
}
