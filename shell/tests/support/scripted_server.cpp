/*
 * Runs a one-connection-at-a-time HTTP responder on a loopback port. A background thread accepts a
 * connection, reads one request and records it. It then sends the next queued reply, or the
 * default one, and closes the connection. Test threads script replies, hold answers and wait for
 * requests through a shared mutex and condition variable. A self-pipe wakes the thread's poll so
 * the destructor can stop it.
 */
#include "support/scripted_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

namespace test_support {
namespace {

// Reads one request: the head up to the blank line, then Content-Length bytes of body.
std::string read_request(int fd) {
  std::string data;
  char buffer[4096];
  // needed stays npos until the blank line ending the head arrives, then becomes the head's length
  // plus Content-Length. For example, a head_end of 96 with Content-Length: 12 gives 96 + 4 + 12 =
  // 112. A closed or failed recv returns whatever was read so far.
  std::size_t needed = std::string::npos;
  while (needed == std::string::npos || data.size() < needed) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
    if (needed == std::string::npos) {
      std::size_t head_end = data.find("\r\n\r\n");
      if (head_end == std::string::npos) continue;
      std::size_t length = 0;
      std::size_t at = data.find("Content-Length: ");
      // The header must match exactly, with one space; 16 is that prefix's length, and stoul reads
      // the digits up to the CR. When the header is missing, the body is taken as empty.
      if (at != std::string::npos && at < head_end) length = std::stoul(data.substr(at + 16));
      needed = head_end + 4 + length;
    }
  }
  return data;
}

}  // namespace

ScriptedServer::ScriptedServer(std::string default_reply) : default_reply_(std::move(default_reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("scripted server: bind/listen failed");
  // sin_port was left at 0, so the kernel chose a free port, which getsockname reads back here.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe serves only to wake poll in serve when the destructor writes to it.
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) throw std::runtime_error("scripted server: pipe failed");
  thread_ = std::thread([this] { serve(); });
}

// ending_ frees a serve thread that is waiting on held answers, and the pipe byte wakes one
// blocked in poll. Both are needed because the thread may be in either wait.
ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  cv_.notify_all();
  [[maybe_unused]] auto n = ::write(wake_fd_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_fd_[0]);
  ::close(wake_fd_[1]);
}

void ScriptedServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // The wake pipe is checked first, so shutdown goes ahead even with connections still queued.
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The request is read before the lock is taken, so a slow client blocks only this thread.
    std::string request = read_request(fd);
    std::string reply;
    {
      std::unique_lock lock(mutex_);
      // The request is recorded and waiters are notified before the hold check, so
      // wait_for_requests sees a request that is still unanswered.
      requests_.push_back(request);
      cv_.notify_all();
      cv_.wait(lock, [&] { return !held_ || ending_; });
      // Scripted replies are used in the order they were pushed; once they run out, each request
      // gets whatever the default reply is at that moment.
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      } else {
        reply = default_reply_;
      }
    }
    cv_.notify_all();
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    ::close(fd);
  }
}

void ScriptedServer::push_reply(std::string raw_reply) {
  std::lock_guard lock(mutex_);
  replies_.push_back(std::move(raw_reply));
}

void ScriptedServer::hold_answers() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void ScriptedServer::release_answers() {
  {
    std::lock_guard lock(mutex_);
    held_ = false;
  }
  cv_.notify_all();
}

void ScriptedServer::set_default_reply(std::string raw_reply) {
  std::lock_guard lock(mutex_);
  default_reply_ = std::move(raw_reply);
}

std::vector<std::string> ScriptedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Returns the count even on timeout, so callers compare it with n to tell a full arrival from a
// timeout.
std::size_t ScriptedServer::wait_for_requests(std::size_t n, int timeout_ms) const {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
  return requests_.size();
}

std::string ScriptedServer::json_reply(const std::string& json, int status) {
  // The reason phrase is a fixed X and no Content-Length is sent, so the body ends where the
  // server closes the connection.
  return "HTTP/1.0 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n\r\n" + json;
}

}  // namespace test_support
