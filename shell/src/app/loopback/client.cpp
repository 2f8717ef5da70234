/*
 * Connects the shared state to one loopback exchange, and renders the endpoint as the JSON the
 * page receives.
 */
#include "app/loopback/client.hpp"

#include "app/loopback/socket.hpp"

namespace app {

util::Result<util::Json> ipc_request(Shared& shared, std::string_view method, std::string_view path,
                                     std::optional<util::Json> body, LoopbackOptions options) {
  std::optional<IpcInfo> endpoint = shared.ipc();
  if (!endpoint) return util::fail("sidecar not ready");
  // Whatever cancel descriptor the caller passed is replaced by the quit signal, so quitting ends
  // every exchange made through here.
  options.cancel_fd = shared.quit_signal().fd();
  return ipc_exchange(*endpoint, method, path, body, options);
}

void serialize_ipc_info(const IpcInfo& info, std::string& out) {
  out.append("{\"port\":").append(std::to_string(info.port));
  out.append(",\"token\":").append(util::json_quote(info.token)).append("}");
}

std::string ipc_info_json(const IpcInfo& info) {
  std::string out;
  serialize_ipc_info(info, out);
  return out;
}

}  // namespace app
