#pragma once
// The one loopback client to the sidecar: one HTTP/1.0 request per connection to 127.0.0.1,
// authorised by the handshake's bearer token, answered by the JSON after the first blank line.

#include <optional>
#include <string>
#include <string_view>

#include "app/loopback/socket.hpp"
#include "app/shared.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace app {

// Blocking, for at most the options' time limit, and ended at once when the application quits.
// Any thread but the main one (see loopback_background.hpp for callers there). The lock of
// `shared` is held only to copy the endpoint.
util::Result<util::Json> ipc_request(Shared& shared, std::string_view method, std::string_view path,
                                     std::optional<util::Json> body, LoopbackOptions options = {});

// {"port":P,"token":"T"}, compact, port first.
void serialize_ipc_info(const IpcInfo& info, std::string& out);
std::string ipc_info_json(const IpcInfo& info);

}  // namespace app
