#pragma once
// A sidecar that has stopped answering: it listens on 127.0.0.1 but never accepts, so connects
// complete in the kernel's queue, requests are taken into the socket's buffer, and no answer
// ever comes. With `queue_full`, the queue is filled first, so a further connect is never even
// answered.

#include <cstdint>
#include <vector>

namespace test_support {

class StalledPeer {
 public:
  explicit StalledPeer(bool queue_full = false);
  ~StalledPeer();
  StalledPeer(const StalledPeer&) = delete;
  StalledPeer& operator=(const StalledPeer&) = delete;
  std::uint16_t port() const { return port_; }
  // Takes the next connection off the queue and holds it open, unanswered; false when none came
  // within the timeout. Tells a test that a client is now waiting for its answer.
  bool accept_one(int timeout_ms = 10'000);

 private:
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

}  // namespace test_support
