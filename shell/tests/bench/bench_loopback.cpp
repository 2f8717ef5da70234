// One ipc_request round trip against a minimal loopback peer, next to the same exchange done
// with the fewest system calls (socket, connect, one send, receive to the end, close): the
// floor the client's own work is measured against.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/loopback/client.hpp"
#include "app/loopback/request.hpp"

namespace {

// HTTP/1.0 with Connection: close, so both clients learn the answer is complete when the peer
// closes the socket.
constexpr std::string_view kAnswer =
    "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n"
    "{\"state\":\"online\",\"server\":\"https://bridge.corvella.com\"}";

// Answers every connection with kAnswer once it has seen the end of the request header.
class MinimalPeer {
 public:
  MinimalPeer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 from the zeroed address lets the system pick a free loopback port, read back by
    // getsockname; any failure ends the benchmark process at once.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listen_fd_, 128) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~MinimalPeer() {
    // The shutdown makes the blocked accept fail; stopping_, set first, then ends serve's loop so
    // the join can return.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    thread_.join();
    ::close(listen_fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buffer[1024];
      // Only the header is read, up to the blank line; the answer goes out even if the client
      // closed or failed first.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      (void)::send(fd, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
      ::close(fd);
    }
  }

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Built on first use and shared by both benchmarks, so each measures against the same peer and
// thread.
MinimalPeer& peer() {
  static MinimalPeer instance;
  return instance;
}

void BM_IpcRequest(benchmark::State& state) {
  app::Shared shared;
  // Points the client at the peer's port with a 64-byte string of 'a', the same one the floor
  // sends.
  shared.locked([](app::SharedState& s) { s.ipc = app::IpcInfo{peer().port(), std::string(64, 'a')}; });
  for (auto _ : state) {
    auto result = app::ipc_request(shared, "GET", "/status", std::nullopt);
    if (!result) {
      state.SkipWithError(result.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}
// Real time, since much of each round trip is spent in the kernel and the peer's thread, not this
// one.
BENCHMARK(BM_IpcRequest)->UseRealTime();

void BM_FewestSystemCallsFloor(benchmark::State& state) {
  // Formatted once outside the loop, so the floor holds only system calls.
  const std::string request = app::format_ipc_request("GET", "/status", std::string(64, 'a'), "");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(peer().port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buffer[16384];
  for (auto _ : state) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      state.SkipWithError("connect failed");
      return;
    }
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::size_t total = 0;
    // Reads until the peer closes; the byte count only keeps the reads from being optimized away.
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) total += static_cast<std::size_t>(n);
    ::close(fd);
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_FewestSystemCallsFloor)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
