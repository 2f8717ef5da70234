/*
 * Routes the page's named commands to their handlers and answers each invocation. The active
 * server is answered at once as a quoted JSON string. The endpoint is answered as its JSON object
 * or null. An IPC call has its arguments checked on the calling thread, then goes with a deferred
 * reply to the background loopback queue, which later resolves or rejects that reply. Any other
 * name returns false, and the invocation is left to the caller.
 */
#include "app/commands.hpp"

#include "app/loopback/background.hpp"
#include "app/loopback/client.hpp"
#include "app/servers.hpp"
#include "app/settings_file.hpp"
#include "app/sidecar/supervisor.hpp"

namespace app {
namespace {

// A success resolves with the compact JSON text of the value; a failure rejects with the error
// text wrapped as a JSON string.
void ipc_call_response(const host::Reply& reply, util::Result<util::Json> outcome) {
  if (outcome)
    reply.resolve(util::to_compact_json(outcome.value()));
  else
    reply.reject(util::Json(outcome.error()));
}

// The arguments are read here, on the main thread; the exchange runs in the background and
// answers the page from there, so the page's calls never hold the event loop.
void ipc_call(host::Invocation& invocation) {
  auto shared = invocation.app().state<Shared>();
  if (!shared) {
    invocation.reject(util::Json("state not managed for field `shared` on command `ipc_call`"));
    return;
  }
  auto method = invocation.arg_string("method");
  if (!method) {
    invocation.reject(util::Json(method.error()));
    return;
  }
  auto path = invocation.arg_string("path");
  if (!path) {
    invocation.reject(util::Json(path.error()));
    return;
  }
  std::optional<util::Json> body = invocation.arg_optional_json("body");
  // This uses the refusing variant, not the waiting one: a call whose method and path are still in
  // flight, or one beyond the four allowed at once, is rejected at once and never queued.
  ipc_request_in_background(
      std::move(shared), std::move(method).value(), std::move(path).value(), std::move(body),
      [reply = invocation.defer()](util::Result<util::Json> outcome) { ipc_call_response(reply, std::move(outcome)); });
}

void get_ipc(host::Invocation& invocation) {
  auto shared = invocation.app().state<Shared>();
  std::optional<IpcInfo> info = shared ? shared->ipc() : std::nullopt;
  // Without managed state, or before the sidecar has reported its endpoint, the page receives the
  // JSON literal null.
  invocation.resolve(info ? ipc_info_json(*info) : "null");
}

}  // namespace

bool dispatch_command(host::Invocation& invocation) {
  const std::string& name = invocation.command();
  if (name == "active_server_cmd") {
    invocation.resolve(util::json_quote(active_server()));
  } else if (name == "get_ipc") {
    get_ipc(invocation);
  } else if (name == "ipc_call") {
    ipc_call(invocation);
  } else {
    return false;
  }
  return true;
}

}  // namespace app
