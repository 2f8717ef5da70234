#pragma once
// What one line of the sidecar's output means: the handshake that announces its loopback
// endpoint, a line that only looks like one, or text to echo. Also the log text for each.

#include <optional>
#include <string>
#include <string_view>

#include "app/shared.hpp"

namespace app {

inline constexpr std::string_view kHandshakePrefix = "CVOR_IPC";

struct SidecarLine {
  enum class Kind {
    Echo,               // ordinary output, logged whole
    RejectedHandshake,  // begins with the prefix but announces no endpoint; logged without its rest
    AcceptedHandshake,  // `ipc` holds the endpoint
  };
  Kind kind = Kind::Echo;
  std::optional<IpcInfo> ipc;
};

SidecarLine classify_sidecar_line(std::string_view line);

// The log line (without its LF) for an echoed or rejected line, or the "IPC ready" line for an
// accepted one. A rejected line's rest never reaches the log: it may carry the token.
std::string sidecar_log_text(const SidecarLine& classified, std::string_view line);

}  // namespace app
