#include "app/commands.hpp"

#include "app/loopback.hpp"
#include "app/loopback_background.hpp"
#include "app/servers.hpp"
#include "app/supervisor.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

std::optional<std::string> non_empty_text_member(const std::optional<util::Json>& value, const char* key) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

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
  ipc_request_in_background(
      std::move(shared), std::move(method).value(), std::move(path).value(), std::move(body),
      [reply = invocation.defer()](util::Result<util::Json> outcome) { ipc_call_response(reply, std::move(outcome)); });
}

void get_ipc(host::Invocation& invocation) {
  auto shared = invocation.app().state<Shared>();
  std::optional<IpcInfo> info = shared ? shared->ipc() : std::nullopt;
  invocation.resolve(info ? ipc_info_json(*info) : "null");
}

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = util::read_file(path);
  if (!content || !util::is_valid_utf8(content.value())) return std::nullopt;
  return std::move(content).value();
}

std::optional<util::Json> read_config_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool is_paired(const std::optional<util::Json>& value) { return non_empty_text_member(value, "bridgeId").has_value(); }

std::string active_server() {
  auto value = read_config_value(read_text_file(data_folder() / "config.json"));
  if (auto server = non_empty_text_member(value, "server")) return *server;
  return std::string(kProductionServerUrl);
}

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
