/*
 * Both entry points share one loop that writes until the view is empty, dropping the accepted
 * prefix after each call and retrying on EINTR. Only the socket path waits on a full buffer,
 * through wait_ready. MSG_NOSIGNAL turns a closed peer into an EPIPE error.
 */
#include "util/send_all.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "util/os_error.hpp"

namespace util {
namespace {

Result<void> put_all(int fd, std::string_view data, bool socket, Deadline deadline, int cancel_fd) {
  while (!data.empty()) {
    ssize_t n = socket ? ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) : ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && socket && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int error = wait_ready(fd, POLLOUT, deadline, cancel_fd);
      if (error == ETIMEDOUT) error = EAGAIN;
      if (error != 0) return fail(os_error_text(error));
      continue;
    }
    if (n < 0) return fail(last_os_error_text());
    // Zero bytes with no error would make the loop spin forever, so it ends with an error.
    if (n == 0) return fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> send_all(int fd, std::string_view data, Deadline deadline, int cancel_fd) {
  return put_all(fd, data, true, deadline, cancel_fd);
}

Result<void> write_all(int fd, std::string_view data) { return put_all(fd, data, false, kNoDeadline, -1); }

}  // namespace util
