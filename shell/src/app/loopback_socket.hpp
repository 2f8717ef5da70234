#pragma once
// One request over one TCP connection to 127.0.0.1 on raw sockets.

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "app/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

struct LoopbackOptions {
  std::chrono::milliseconds receive_timeout{30'000};
  std::chrono::milliseconds send_timeout{10'000};
  // Called with the connected socket once its options are set (lets tests read them back).
  std::function<void(int socket_fd)> on_connected;
};

util::Result<util::Json> ipc_exchange(const IpcInfo& endpoint, std::string_view method, std::string_view path,
                                      const std::optional<util::Json>& body, const LoopbackOptions& options = {});

}  // namespace app
