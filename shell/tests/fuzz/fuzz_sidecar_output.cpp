// The sidecar's standard output, however it arrives in reads: framed into the same lines as a
// plain split (a line longer than the bound in pieces that join to it), each line classified,
// and nothing after a handshake prefix (it may lead to the token) ever reaching the log.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/loopback/client.hpp"
#include "app/sidecar/handshake.hpp"
#include "app/sidecar/output.hpp"
#include "fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

// The framing rule written the simple way: split at LF, drop one CR before it, keep a last
// unterminated piece as it is.
std::vector<std::string> reference_lines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    std::size_t lf = output.find('\n');
    if (lf == std::string_view::npos) {
      lines.emplace_back(output);
      break;
    }
    std::string_view line = output.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    output.remove_prefix(lf + 1);
  }
  return lines;
}

std::vector<app::SidecarLinePiece> framed_pieces(std::string_view output, std::size_t read_size, std::size_t max_line) {
  app::SidecarLineFramer framer(max_line);
  std::vector<app::SidecarLinePiece> pieces;
  auto take = [&] {
    while (auto piece = framer.next_piece()) pieces.push_back(std::move(*piece));
  };
  while (!output.empty()) {
    std::size_t n = std::min(read_size, output.size());
    framer.append(output.substr(0, n));
    output.remove_prefix(n);
    take();
  }
  framer.finish();
  take();
  return pieces;
}

// A whole line: classified, and the log shows no rejected line's rest.
void check_line(const std::string& line) {
  app::SidecarLine classified = app::classify_sidecar_line(line);
  std::string log = app::sidecar_log_text(classified, line);
  const std::string prefix(app::kHandshakePrefix);
  switch (classified.kind) {
    case app::SidecarLine::Kind::AcceptedHandshake: {
      FUZZ_REQUIRE(line.starts_with(prefix + " "));
      FUZZ_REQUIRE(classified.ipc && classified.ipc->port != 0 && !classified.ipc->token.empty());
      FUZZ_REQUIRE(log == "[shell] sidecar IPC ready on 127.0.0.1:" + std::to_string(classified.ipc->port));
      // The endpoint's JSON form, announced again, announces the same endpoint.
      app::SidecarLine again = app::classify_sidecar_line(prefix + " " + app::ipc_info_json(*classified.ipc));
      FUZZ_REQUIRE(again.kind == app::SidecarLine::Kind::AcceptedHandshake && again.ipc == classified.ipc);
      break;
    }
    case app::SidecarLine::Kind::RejectedHandshake:
      FUZZ_REQUIRE(line.find(prefix) != std::string::npos && !classified.ipc);
      FUZZ_REQUIRE(log == "[sidecar] " + line.substr(0, line.find(prefix) + prefix.size()));
      break;
    case app::SidecarLine::Kind::Echo:
      FUZZ_REQUIRE(line.find(prefix) == std::string::npos && !classified.ipc);
      FUZZ_REQUIRE(log == "[sidecar] " + line);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the size of each read, so lines and CR LF pairs are cut anywhere; the
  // second the line bound: 0 the shell's own, else that many bytes (pieces on short inputs).
  std::size_t read_size = 1 + data[0];
  std::size_t max_line = data[1] == 0 ? app::kMaxSidecarLineBytes : data[1];
  std::string_view output = fuzz::as_text(data + 2, size - 2);

  std::vector<app::SidecarLinePiece> pieces = framed_pieces(output, read_size, max_line);
  // Joined, the pieces are the lines of the plain split: nothing is lost or added.
  std::vector<std::string> lines;
  bool line_starts = true;
  for (const auto& piece : pieces) {
    FUZZ_REQUIRE(piece.starts_line == line_starts);
    line_starts = piece.ends_line;
    FUZZ_REQUIRE(piece.text.size() <= std::max<std::size_t>(max_line, 4));
    FUZZ_REQUIRE(piece.ends_line || !piece.text.empty());
    if (piece.starts_line)
      lines.push_back(piece.text);
    else
      lines.back() += piece.text;
  }
  FUZZ_REQUIRE(line_starts);
  FUZZ_REQUIRE(lines == reference_lines(output));

  app::SidecarOutputReader reader;
  std::string shown;  // what the log shows of the current line, behind its "[sidecar] "s
  std::size_t line_index = 0;
  for (const auto& piece : pieces) {
    // The reader stops at the first piece that is not UTF-8 text; a valid line's pieces are.
    if (!util::is_valid_utf8(piece.text)) {
      FUZZ_REQUIRE(!util::is_valid_utf8(lines[line_index]));
      break;
    }
    app::SidecarOutputAction action = reader.read(piece);
    if (piece.starts_line && piece.ends_line) {
      check_line(piece.text);
      app::SidecarLine classified = app::classify_sidecar_line(piece.text);
      FUZZ_REQUIRE(action.endpoint == classified.ipc);
      FUZZ_REQUIRE(action.log == app::sidecar_log_text(classified, piece.text));
    } else {
      FUZZ_REQUIRE(!action.endpoint);
      if (piece.starts_line) shown.clear();
      if (action.log) {
        FUZZ_REQUIRE(action.log->starts_with("[sidecar] "));
        shown += action.log->substr(10);
      }
      if (piece.ends_line) {
        // A long line shows up to and including its first prefix, and nothing after it.
        const std::string& line = lines[line_index];
        std::size_t at = line.find(app::kHandshakePrefix);
        FUZZ_REQUIRE(shown == (at == std::string::npos ? line : line.substr(0, at + app::kHandshakePrefix.size())));
      }
    }
    if (piece.ends_line) ++line_index;
  }
  return 0;
}
