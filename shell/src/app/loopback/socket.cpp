#include "app/loopback/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/loopback/request.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Waits for `events` on the socket until the deadline. 0 when ready; otherwise the error the
// exchange ends with: `timeout_error` at the deadline, ECANCELED once the cancel descriptor is
// readable, or poll's own error.
int wait_for(int fd, short events, const LoopbackOptions& options, Clock::time_point deadline, int timeout_error) {
  pollfd fds[2] = {{fd, events, 0}, {options.cancel_fd, POLLIN, 0}};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return timeout_error;
    int ready = ::poll(fds, 2, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return errno;
    if (fds[1].revents != 0) return ECANCELED;
    // Errors and hang-ups count as ready: the next call on the socket reports them.
    if (fds[0].revents != 0) return 0;
  }
}

int connect_loopback(int fd, std::uint16_t port, const LoopbackOptions& options, Clock::time_point deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // A non-blocking connect, or one interrupted by a signal, goes on in the background: wait for
  // its outcome rather than calling connect again (which would report EALREADY).
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (int error = wait_for(fd, POLLOUT, options, deadline, ETIMEDOUT)) return error;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

util::Result<void> send_all(int fd, std::string_view data, const LoopbackOptions& options, Clock::time_point deadline) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (int error = wait_for(fd, POLLOUT, options, deadline, EAGAIN)) return util::fail(util::os_error_text(error));
      continue;
    }
    if (n < 0) return util::fail(util::last_os_error_text());
    if (n == 0) return util::fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<std::string> receive_all(int fd, const LoopbackOptions& options, Clock::time_point deadline) {
  std::string received;
  char buffer[16384];
  for (;;) {
    if (int error = wait_for(fd, POLLIN, options, deadline, EAGAIN)) return util::fail(util::os_error_text(error));
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return util::fail(util::last_os_error_text());
    if (n == 0) return received;
    if (static_cast<std::size_t>(n) > options.max_answer_bytes - received.size())
      return util::fail(answer_too_large_error(options.max_answer_bytes));
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string answer_too_large_error(std::size_t limit) {
  return "IPC response too large: more than " + std::to_string(limit) + " bytes";
}

util::Result<util::Json> ipc_exchange(const IpcInfo& endpoint, std::string_view method, std::string_view path,
                                      const std::optional<util::Json>& body, const LoopbackOptions& options) {
  const auto deadline = Clock::now() + options.time_limit;
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (socket.fd() < 0) return util::fail(util::last_os_error_text());
  if (int error = connect_loopback(socket.fd(), endpoint.port, options, deadline))
    return util::fail(util::os_error_text(error));

  std::string body_text = body ? util::to_compact_json(*body) : std::string();
  std::string request = format_ipc_request(method, path, endpoint.token, body_text);
  if (auto sent = send_all(socket.fd(), request, options, deadline); !sent) return util::fail(sent.error());
  auto received = receive_all(socket.fd(), options, deadline);
  socket.close();
  if (!received) return util::fail(received.error());
  return read_ipc_answer(received.value());
}

}  // namespace app
