/*
 * Opens a loopback listener that never answers. With queue_full, it also fills the accept queue
 * with two of its own non-blocking connects. accept_one moves queued connections into fillers_,
 * and the destructor closes all of these and then the listener.
 */
#include "support/stalled_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace test_support {

StalledPeer::StalledPeer(bool queue_full) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // A backlog of 0 still queues one connection; with it taken, further connects get no answer.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, queue_full ? 0 : 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("stalled peer: bind/listen failed");
  port_ = ntohs(address.sin_port);
  // Without queue_full, the backlog of 64 leaves room for clients to connect and wait.
  if (!queue_full) return;
  // The connects are non-blocking and their results are ignored, so the constructor never waits on
  // a handshake. Their fds stay open so the queued entries remain occupied.
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::runtime_error("stalled peer: socket failed");
    (void)::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    fillers_.push_back(fd);
  }
}

// Succeeds only if the listener becomes readable within the timeout. The accepted fd is kept in
// fillers_ and is never read or written.
bool StalledPeer::accept_one(int timeout_ms) {
  pollfd p{listen_fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return false;
  fillers_.push_back(fd);
  return true;
}

StalledPeer::~StalledPeer() {
  for (int fd : fillers_) ::close(fd);
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

}  // namespace test_support
