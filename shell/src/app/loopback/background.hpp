#pragma once
// Loopback requests for callers on the main thread (page commands, tray actions), which must
// never wait on the sidecar. Each request runs on a detached thread that holds only a counted
// reference to `Shared` and copies of what it sends, so nothing ever waits for it, and quitting
// ends it at once. A sidecar that stalls cannot pile them up: at most kMaxRequestsInFlight run
// at a time, and one per method and path.
//
// When that bound is reached, a poll that repeats itself (the page's "/status") is refused at
// once: the next one comes in a moment anyway. A user's action is never refused for it: it waits
// for a place and is sent as soon as one is free, the newest of a kind replacing any older one
// still waiting, which is never sent. Only what the user did last counts, and the requests
// waiting stay as few as the kinds of user action there are.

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

// The same for a user's action, which waits instead of being refused for the bound. `done` is
// called exactly once as well: with the outcome, or, on the thread that replaced or dropped it,
// with replaced_request_error when a newer one of the same method and path took its place, or
// the cancellation error when the application quit before it could be sent. Only callers with a
// fixed set of paths may use it: one request per method and path can wait.
void ipc_request_latest_in_background(SharedRef shared, std::string method, std::string path,
                                      std::optional<util::Json> body, RequestDone done, LoopbackOptions options = {});

// The refusals' texts.
std::string too_many_requests_error();
std::string request_in_flight_error(const std::string& method, const std::string& path);
std::string replaced_request_error(const std::string& method, const std::string& path);

}  // namespace app
