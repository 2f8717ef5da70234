/*
 * Sorts one line of sidecar output. A line is an accepted handshake when it starts with the
 * handshake prefix, then one space, then a JSON object holding a non-empty string token and a
 * nonzero port. Any other line with the prefix is rejected, and all other lines are echoed. The
 * log text never repeats what follows the prefix on a prefixed line.
 */
#include "app/sidecar_handshake.hpp"

#include <cstdint>

#include "util/json.hpp"

namespace app {
namespace {

// A port counts only when written as a plain unsigned integer; its low 16 bits are the port.
std::uint16_t port_of(const util::Json& object) {
  auto it = object.find("port");
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  // Only the low 16 bits are kept, so 70000 becomes 4464 and 65536 becomes 0; endpoint_of then
  // rejects the 0.
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFFu);
}

std::optional<IpcInfo> endpoint_of(std::string_view announced) {
  auto parsed = util::parse_json(announced);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const util::Json& object = parsed.value();
  auto token = object.find("token");
  if (token == object.end() || !token->is_string()) return std::nullopt;
  IpcInfo info{port_of(object), token->get<std::string>()};
  if (info.port == 0 || info.token.empty()) return std::nullopt;
  return info;
}

}  // namespace

SidecarLine classify_sidecar_line(std::string_view line) {
  if (!line.starts_with(kHandshakePrefix)) return {};
  SidecarLine result{SidecarLine::Kind::RejectedHandshake, std::nullopt};
  // The prefix alone, or the prefix followed by anything but a space (such as "CVOR_IPCX"), is
  // rejected without any parsing.
  if (line.size() < kHandshakePrefix.size() + 1 || line[kHandshakePrefix.size()] != ' ') return result;
  result.ipc = endpoint_of(line.substr(kHandshakePrefix.size() + 1));
  if (result.ipc) result.kind = SidecarLine::Kind::AcceptedHandshake;
  return result;
}

std::string sidecar_log_text(const SidecarLine& classified, std::string_view line) {
  switch (classified.kind) {
    case SidecarLine::Kind::AcceptedHandshake:
      return "[shell] sidecar IPC ready on 127.0.0.1:" + std::to_string(classified.ipc->port);
    case SidecarLine::Kind::RejectedHandshake:
      return "[sidecar] " + std::string(kHandshakePrefix);
    case SidecarLine::Kind::Echo:
      break;
  }
  return "[sidecar] " + std::string(line);
}

}  // namespace app
