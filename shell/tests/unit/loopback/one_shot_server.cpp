/*
 * A test helper that plays one scripted TCP peer on 127.0.0.1. The constructor binds a listener on
 * a port the kernel picks, and a background thread accepts a single connection and reads one
 * request. It then acts out the Script: a delayed reply, some bytes followed by silence, or a
 * stream of repeated pieces. `connected_`, `request_`, `have_request_` and `stopping_` are shared
 * between that thread and the test thread, guarded by `mutex_` and signalled through `cv_`. The
 * destructor sets `stopping_`, wakes every wait and shuts down the listener so the thread can be
 * joined.
 */
#include "one_shot_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace app::testing_loopback {
namespace {

// Binding port 0 lets the kernel choose a free port, and `getsockname` reads it back into `port`.
// The `||` chain stops at the first failing call, and any failure closes `fd` before throwing, so
// no descriptor is left open.
int listen_on_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen");
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Reads up to the end of the header plus the body its Content-Length announces.
std::string read_request(int fd) {
  // Loops until the header is complete and the announced body has arrived. For example, a header
  // ending at offset 40 with Content-Length 21 needs 40+4+21 = 65 bytes.
  std::string data;
  char buffer[4096];
  for (;;) {
    std::size_t header_end = data.find("\r\n\r\n");
    if (header_end != std::string::npos) {
      std::size_t length = 0;
      // The match is exact and case-sensitive, with one space after the colon, which is 16
      // characters long, hence `at + 16`. A Content-Length found after `header_end` belongs to the
      // body and is ignored.
      std::size_t at = data.find("Content-Length: ");
      if (at != std::string::npos && at < header_end) length = std::stoul(data.substr(at + 16));
      if (data.size() >= header_end + 4 + length) return data;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // On end of stream or error, whatever has been read so far is returned, even a partial or
    // empty request.
    if (n <= 0) return data;
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// Repeats `send` after short writes. MSG_NOSIGNAL turns a closed peer into an error return instead
// of SIGPIPE. Returns false on the first error or zero-byte send.
bool send_all(int fd, std::string_view rest) {
  while (!rest.empty()) {
    ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// `listen_fd_` and `port_` are set before the thread starts, so `serve` sees them. If binding
// throws, no thread is ever created.
OneShotServer::OneShotServer(Script script) : script_(std::move(script)) {
  listen_fd_ = listen_on_loopback(port_);
  thread_ = std::thread([this] { serve(); });
}

// Order matters. `stopping_` is set under the lock so the predicates in `serve` and `repeat` see
// it. `shutdown` makes a blocked `accept4` fail. Joining happens before `close` so the descriptor
// is not released while the thread still uses it.
OneShotServer::~OneShotServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes a pending accept
  thread_.join();
  ::close(listen_fd_);
}

void OneShotServer::serve() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  // Reached when no client ever connected and the destructor shut the listener down. `connected_`
  // stays false.
  if (fd < 0) return;
  {
    std::lock_guard lock(mutex_);
    connected_ = true;
  }
  // Reading happens without the lock, so `connected()` can be polled while the request is still
  // arriving.
  std::string request = read_request(fd);
  {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
    have_request_ = true;
  }
  cv_.notify_all();
  std::unique_lock lock(mutex_);
  if (script_.reply) {
    // The delay ends early on destruction, and the reply is still sent in that case.
    cv_.wait_for(lock, script_.delay, [this] { return stopping_; });
    lock.unlock();
    send_all(fd, *script_.reply);
  } else if (script_.repeat.empty()) {
    send_all(fd, script_.partial);
    // Keeps the connection open and unanswered until the destructor sets `stopping_`.
    cv_.wait(lock, [this] { return stopping_; });
  } else {
    lock.unlock();
    repeat(fd);
  }
  ::close(fd);
}

// The cap is 64 << 20 = 67108864 bytes, counted in whole pieces. The lock is held only while
// checking `stopping_` and waiting, never during a send.
void OneShotServer::repeat(int fd) {
  constexpr std::size_t kMaxBytes = std::size_t{64} << 20;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  std::size_t sent = 0;
  if (!send_all(fd, script_.partial)) return;
  std::unique_lock lock(mutex_);
  while (!stopping_ && sent < kMaxBytes && std::chrono::steady_clock::now() < until) {
    lock.unlock();
    if (!send_all(fd, script_.repeat)) return;  // the client has gone
    sent += script_.repeat.size();
    lock.lock();
    if (script_.every.count() > 0) cv_.wait_for(lock, script_.every, [this] { return stopping_; });
  }
}

// Waits at most 5 seconds. It returns a copy of `request_`, which is empty if no request came.
std::string OneShotServer::request() {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::seconds(5), [this] { return have_request_; });
  return request_;
}

bool OneShotServer::connected() {
  std::lock_guard lock(mutex_);
  return connected_;
}

// Nothing listens on the returned port once the descriptor is closed.
std::uint16_t unused_port() {
  std::uint16_t port = 0;
  ::close(listen_on_loopback(port));
  return port;
}

// Counts the entries under /proc/self/fd, so tests can compare the count before and after an
// operation.
int open_descriptor_count() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace app::testing_loopback
