/*
 * Performs one loopback exchange on a blocking socket, with the kernel's send and receive
 * time-outs instead of one shared deadline. The Socket wrapper owns the descriptor and closes it
 * on every return path. A connect interrupted by a signal is completed through poll. The optional
 * on_connected hook sees the socket after both time-outs are set. The answer is read until the
 * peer closes, then parsed.
 */
#include "app/loopback_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "app/loopback_request.hpp"
#include "util/os_error.hpp"

namespace app {
namespace {

// Deleting the copy operations also leaves the type without a move, so a Socket stays in the scope
// that opened it.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  // The descriptor is reset to -1 after closing, so the destructor does nothing more after an
  // explicit close.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A blocking connect interrupted by a signal goes on in the background; wait for its outcome
// rather than calling connect again (which would report EALREADY).
int finish_interrupted_connect(int fd) {
  pollfd p{fd, POLLOUT, 0};
  // No time-out is passed, so the wait lasts until the connect completes or fails; the socket
  // time-outs are set only after connecting.
  while (::poll(&p, 1, -1) < 0)
    if (errno != EINTR) return errno;
  int error = 0;
  socklen_t length = sizeof error;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
  return error;
}

int connect_loopback(int fd, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return 0;
  if (errno == EINTR) return finish_interrupted_connect(fd);
  return errno;
}

int set_timeout(int fd, int option, std::chrono::milliseconds timeout) {
  timeval value{};
  // The milliseconds are split into seconds and microseconds: 10,000 ms gives 10 s and 0 µs, and
  // 1,500 ms gives 1 s and 500,000 µs.
  value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value) == 0 ? 0 : errno;
}

util::Result<void> send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL: a peer that has gone gives EPIPE here instead of a SIGPIPE.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(util::last_os_error_text());
    // A send that writes nothing while data remains is treated as a failure, so the loop cannot
    // spin.
    if (n == 0) return util::fail("failed to write whole buffer");
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

util::Result<std::string> receive_all(int fd) {
  std::string received;
  char buffer[16384];
  for (;;) {
    // With SO_RCVTIMEO set, a peer silent for longer than the receive time-out makes this call
    // fail, and the exchange ends with that error's text.
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return util::fail(util::last_os_error_text());
    if (n == 0) return received;
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

util::Result<util::Json> ipc_exchange(const IpcInfo& endpoint, std::string_view method, std::string_view path,
                                      const std::optional<util::Json>& body, const LoopbackOptions& options) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return util::fail(util::last_os_error_text());
  if (int error = connect_loopback(socket.fd(), endpoint.port)) return util::fail(util::os_error_text(error));
  if (int error = set_timeout(socket.fd(), SO_RCVTIMEO, options.receive_timeout))
    return util::fail(util::os_error_text(error));
  if (int error = set_timeout(socket.fd(), SO_SNDTIMEO, options.send_timeout))
    return util::fail(util::os_error_text(error));
  // The hook runs only after both time-outs are set, so it reads back the final values.
  if (options.on_connected) options.on_connected(socket.fd());

  std::string body_text = body ? util::to_compact_json(*body) : std::string();
  std::string request = format_ipc_request(method, path, endpoint.token, body_text);
  if (auto sent = send_all(socket.fd(), request); !sent) return util::fail(sent.error());
  auto received = receive_all(socket.fd());
  socket.close();
  if (!received) return util::fail(received.error());
  return read_ipc_answer(received.value());
}

}  // namespace app
