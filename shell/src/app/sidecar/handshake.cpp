/*
 * Turns sidecar output into endpoints and log text. A whole line is classified by
 * classify_sidecar_line and logged through sidecar_log_text; pieces of an over-long line go
 * through SidecarOutputReader, which carries a short tail between pieces to spot a split prefix
 * and then withholds the rest of the line.
 */
#include "app/sidecar/handshake.hpp"

#include <algorithm>
#include <cstdint>

#include "util/json.hpp"

namespace app {
namespace {

// A port counts only when written as a plain unsigned integer; its low 16 bits are the port.
std::uint16_t port_of(const util::Json& object) {
  auto it = object.find("port");
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  // E.g. 73616 masks to 8080; 65536 masks to 0 and is rejected by endpoint_of.
  return static_cast<std::uint16_t>(it->get<std::uint64_t>() & 0xFFFFu);
}

std::optional<IpcInfo> endpoint_of(std::string_view announced) {
  auto parsed = util::parse_json(announced);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const util::Json& object = parsed.value();
  auto token = object.find("token");
  if (token == object.end() || !token->is_string()) return std::nullopt;
  IpcInfo info{port_of(object), token->get<std::string>()};
  // Keeps IpcInfo's rule: a missing, negative or zero-masked port, or an empty token, gives no
  // endpoint.
  if (info.port == 0 || info.token.empty()) return std::nullopt;
  return info;
}

}  // namespace

SidecarLine classify_sidecar_line(std::string_view line) {
  SidecarLine result{SidecarLine::Kind::RejectedHandshake, std::nullopt};
  // Echo only when the prefix appears nowhere in the line.
  if (!line.starts_with(kHandshakePrefix))
    return line.find(kHandshakePrefix) == std::string_view::npos ? SidecarLine{} : result;
  // The prefix must be followed by a space: "CVOR_IPC" alone or "CVOR_IPCx" is rejected.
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
      // Cut after the first prefix: "ts CVOR_IPC {...}" logs as "[sidecar] ts CVOR_IPC".
      return "[sidecar] " + std::string(line.substr(0, line.find(kHandshakePrefix) + kHandshakePrefix.size()));
    case SidecarLine::Kind::Echo:
      break;
  }
  return "[sidecar] " + std::string(line);
}

SidecarOutputAction SidecarOutputReader::read(const SidecarLinePiece& piece) {
  if (piece.starts_line) {
    withholding_ = false;
    tail_.clear();
  }
  if (piece.starts_line && piece.ends_line) {
    SidecarLine classified = classify_sidecar_line(piece.text);
    return {classified.ipc, sidecar_log_text(classified, piece.text)};
  }
  if (withholding_) return {};
  std::string seen = tail_ + piece.text;
  if (std::size_t at = seen.find(kHandshakePrefix); at != std::string::npos) {
    withholding_ = true;
    // The prefix ends in this piece: the tail held fewer bytes than the prefix has.
    return {std::nullopt, "[sidecar] " + piece.text.substr(0, at + kHandshakePrefix.size() - tail_.size())};
  }
  // Keeps the last seven bytes, one short of the prefix, so a prefix begun there is found in the
  // next piece: tail "abCVOR" and piece "_IPC x" give at 2 and log "_IPC".
  tail_ = seen.substr(seen.size() - std::min(seen.size(), kHandshakePrefix.size() - 1));
  return {std::nullopt, "[sidecar] " + piece.text};
}

}  // namespace app
