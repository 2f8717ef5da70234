#pragma once
// What one line of the sidecar's output means: the handshake that announces its loopback
// endpoint, a line that only looks like one, or text to echo. Also the log text for each.

#include <optional>
#include <string>
#include <string_view>

#include "app/shared.hpp"
#include "app/sidecar/output.hpp"

namespace app {

inline constexpr std::string_view kHandshakePrefix = "CVOR_IPC";

struct SidecarLine {
  enum class Kind {
    Echo,               // ordinary output, logged whole
    RejectedHandshake,  // holds the prefix but announces no endpoint; logged up to the prefix
    AcceptedHandshake,  // `ipc` holds the endpoint
  };
  Kind kind = Kind::Echo;
  std::optional<IpcInfo> ipc;
};

// Only a line that begins with the prefix can be accepted. One that holds it further on (behind
// a byte-order mark, a time stamp, a colour code) is rejected: it is still likely to carry a token.
SidecarLine classify_sidecar_line(std::string_view line);

// The log line (without its LF) for an echoed or rejected line, or the "IPC ready" line for an
// accepted one. Nothing after a rejected line's prefix reaches the log: it may carry the token.
std::string sidecar_log_text(const SidecarLine& classified, std::string_view line);

// What the shell does with one piece of output: store and announce an endpoint, write a log
// line, both or neither.
struct SidecarOutputAction {
  std::optional<IpcInfo> endpoint;
  std::optional<std::string> log;
};

// Reads the framer's pieces in order. A whole line is classified as above. A line too long to
// come whole is never a handshake; its pieces are echoed up to the first prefix, even one cut
// in two by a piece boundary, and nothing of the line after it reaches the log.
class SidecarOutputReader {
 public:
  SidecarOutputAction read(const SidecarLinePiece& piece);

 private:
  bool withholding_ = false;  // the current line's prefix has been seen
  std::string tail_;          // the end of the line's last piece, where a prefix may have begun
};

}  // namespace app
