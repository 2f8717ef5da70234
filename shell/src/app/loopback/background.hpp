#pragma once
// Loopback requests for callers on the main thread (page commands, tray actions), which must
// never wait on the sidecar. Each request runs on a detached thread of its own that holds only a
// counted reference to `Shared` and copies of what it sends, so nothing ever waits for it, and
// quitting ends it at once. A sidecar that stalls cannot pile them up: at most
// kMaxRequestsInFlight run at a time, and one per method and path, so a caller that asks again
// every few seconds (the page's status poll) is refused at once instead of queueing behind it.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "app/loopback/socket.hpp"
#include "app/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

inline constexpr std::size_t kMaxRequestsInFlight = 4;

using RequestDone = std::function<void(util::Result<util::Json> outcome)>;

// Runs ipc_request in the background and hands its outcome to `done`, exactly once: on the
// request's thread, or at once on the calling thread when the request is refused ("sidecar not
// ready", too many in flight, the same one still in flight, no thread to be had).
void ipc_request_in_background(SharedRef shared, std::string method, std::string path, std::optional<util::Json> body,
                               RequestDone done, LoopbackOptions options = {});

// The refusals' texts.
std::string too_many_requests_error();
std::string request_in_flight_error(const std::string& method, const std::string& path);

}  // namespace app
