#pragma once
// A scripted stand-in for the sidecar's loopback interface: accepts connections on 127.0.0.1,
// records each request's bytes and answers with the next scripted reply, then closes.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class ScriptedServer {
 public:
  // `default_reply` answers every request once the scripted replies are used up.
  explicit ScriptedServer(std::string default_reply = "HTTP/1.0 200 OK\r\n\r\n{}");
  ~ScriptedServer();

  std::uint16_t port() const { return port_; }
  void push_reply(std::string raw_reply);
  void set_default_reply(std::string raw_reply);
  std::vector<std::string> requests() const;
  // While held, a request is recorded but not answered, and no further connection is taken,
  // until release_answers (or the server's end).
  void hold_answers();
  void release_answers();
  // Waits until at least n requests arrived (or the timeout passed); returns the count.
  std::size_t wait_for_requests(std::size_t n, int timeout_ms = 5000) const;

  // A JSON answer with a status line and a header.
  static std::string json_reply(const std::string& json, int status = 200);

 private:
  void serve();

  int listen_fd_ = -1;
  int wake_fd_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::deque<std::string> replies_;
  std::string default_reply_;
  std::vector<std::string> requests_;
  bool held_ = false;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace test_support
