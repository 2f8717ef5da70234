/*
 * Performs one loopback exchange on a non-blocking socket: connect, send the whole request, read
 * until the peer closes, then parse. One deadline computed at the start covers all three steps.
 * Each wait also watches the cancel descriptor, so quitting or a stalled peer ends the exchange
 * with an error text instead of a wait. The answer buffer is checked against the options' limit
 * before it grows.
 */
#include "app/loopback/socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>

#include "app/loopback/request.hpp"
#include "util/deadline_wait.hpp"
#include "util/fd.hpp"
#include "util/os_error.hpp"
#include "util/send_all.hpp"

namespace app {
namespace {

using util::Deadline;

// Waits for `events` on the socket: 0 when they are there, `timeout_error` at the deadline,
// ECANCELED once the cancel descriptor is readable, or poll's own error.
int wait_for(int fd, short events, const LoopbackOptions& options, Deadline deadline, int timeout_error) {
  int error = util::wait_ready(fd, events, deadline, options.cancel_fd);
  // Translating the time-out lets each step report its own error: waits while connecting give
  // ETIMEDOUT, and waits while receiving give EAGAIN.
  return error == ETIMEDOUT ? timeout_error : error;
}

int connect_loopback(int fd, std::uint16_t port, const LoopbackOptions& options, Deadline deadline) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  // A non-blocking connect, or one interrupted by a signal, goes on in the background: wait for
  // its outcome rather than calling connect again (which would report EALREADY).
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  // POLLOUT signals that the connect has finished, whether or not it succeeded; SO_ERROR below
  // tells which.
  if (int error = wait_for(fd, POLLOUT, options, deadline, ETIMEDOUT)) return error;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

util::Result<std::string> receive_all(int fd, const LoopbackOptions& options, Deadline deadline) {
  std::string received;
  char buffer[16384];
  for (;;) {
    if (int error = wait_for(fd, POLLIN, options, deadline, EAGAIN)) return util::fail(util::os_error_text(error));
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // On a non-blocking socket a read can still find nothing after readiness was reported; the
    // loop then waits again against the same deadline.
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return util::fail(util::last_os_error_text());
    if (n == 0) return received;
    // The check is written as a subtraction so it cannot overflow, and received.size() never
    // exceeds the limit because the check runs before each append. With the 1 MiB default
    // (1,048,576) and 1,048,000 bytes held, a 16,384-byte read fails, while one of 576 bytes is
    // kept.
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
  // The deadline is set once here, so connect, send and receive share one budget: with the 5,000
  // ms default, a connect that takes 4,000 ms leaves 1,000 ms for the rest.
  const auto deadline = std::chrono::steady_clock::now() + options.time_limit;
  util::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket.valid()) return util::fail(util::last_os_error_text());
  if (int error = connect_loopback(socket.get(), endpoint.port, options, deadline))
    return util::fail(util::os_error_text(error));

  std::string body_text = body ? util::to_compact_json(*body) : std::string();
  std::string request = format_ipc_request(method, path, endpoint.token, body_text);
  if (auto sent = util::send_all(socket.get(), request, deadline, options.cancel_fd); !sent)
    return util::fail(sent.error());
  auto received = receive_all(socket.get(), options, deadline);
  // The socket is closed before parsing, so the descriptor is not held during the JSON work.
  socket.reset();
  if (!received) return util::fail(received.error());
  return read_ipc_answer(received.value());
}

}  // namespace app
