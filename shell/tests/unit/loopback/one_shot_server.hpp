#pragma once
// A loopback peer for one connection: reads one request (header and Content-Length body),
// then either answers with raw bytes and closes, or stays silent until it is destroyed.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace app::testing_loopback {

class OneShotServer {
 public:
  struct Script {
    std::optional<std::string> reply;  // none: never answer, keep the connection open
    std::chrono::milliseconds delay{0};
    std::string partial;  // without reply: sent before going silent (or before the repeats)
    // Without reply: sent again and again after `partial`, one piece every `every` (0: as fast as
    // the client takes them), for at most 5 seconds or 64 MiB; then the connection closes.
    std::string repeat;
    std::chrono::milliseconds every{0};

    static Script answer(std::string reply, std::chrono::milliseconds delay = std::chrono::milliseconds(0)) {
      return Script{std::move(reply), delay, {}, {}, {}};
    }
    static Script silent_after(std::string partial) { return Script{std::nullopt, {}, std::move(partial), {}, {}}; }
    static Script repeating(std::string partial, std::string piece, std::chrono::milliseconds every) {
      return Script{std::nullopt, {}, std::move(partial), std::move(piece), every};
    }
  };
  explicit OneShotServer(Script script);
  ~OneShotServer();
  OneShotServer(const OneShotServer&) = delete;
  OneShotServer& operator=(const OneShotServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The request bytes, once the request has been read (empty after 5 s without one).
  std::string request();
  bool connected();

 private:
  void serve();
  void repeat(int fd);

  Script script_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool connected_ = false;
  bool have_request_ = false;
  bool stopping_ = false;
  std::string request_;
  std::thread thread_;
};

// A port on which nobody listens (bound once, then released).
std::uint16_t unused_port();

// The number of open descriptors of this process.
int open_descriptor_count();

}  // namespace app::testing_loopback
