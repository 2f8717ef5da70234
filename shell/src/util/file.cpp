#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "util/fd.hpp"
#include "util/os_error.hpp"

namespace util {
namespace {

// Reads the open file to its end, `max_bytes` at the most. `size_hint` is what fstat said, only
// to size the buffer once.
Result<std::string> read_to_end(int fd, off_t size_hint, std::size_t max_bytes) {
  std::string out;
  if (size_hint > 0) out.reserve(std::min(static_cast<std::size_t>(size_hint), max_bytes) + 1);
  char buffer[8192];
  for (;;) {
    // One byte past the bound tells a file of exactly max_bytes from a larger one.
    std::size_t want = std::min(sizeof buffer, max_bytes - out.size() + 1);
    ssize_t n = ::read(fd, buffer, want);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(last_os_error_text());
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > max_bytes) return fail(os_error_text(EFBIG));
  }
  return out;
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Looked at before it is opened: opening a pipe or a device can wait for a peer or act on
  // the device.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return fail(last_os_error_text());
  if (!S_ISREG(before.st_mode)) return fail(os_error_text(S_ISDIR(before.st_mode) ? EISDIR : EINVAL));
  // Non-blocking and no controlling terminal, should it have been swapped for something else
  // meanwhile; the check after opening is the one that counts.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return fail(last_os_error_text());
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(last_os_error_text());
  if (!S_ISREG(st.st_mode)) return fail(os_error_text(EINVAL));
  return read_to_end(fd.get(), st.st_size, max_bytes);
}

}  // namespace util
