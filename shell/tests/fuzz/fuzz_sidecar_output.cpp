// The sidecar's standard output, however it arrives in reads: framed into the same lines as a
// plain split, each line classified, and no rejected handshake's rest (it may hold the token)
// ever reaching the log.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/loopback.hpp"
#include "app/sidecar_handshake.hpp"
#include "app/sidecar_lines.hpp"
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

std::vector<std::string> framed_lines(std::string_view output, std::size_t read_size) {
  app::SidecarLineFramer framer;
  std::vector<std::string> lines;
  while (!output.empty()) {
    std::size_t n = std::min(read_size, output.size());
    framer.append(output.substr(0, n));
    output.remove_prefix(n);
    while (auto line = framer.next_line()) lines.push_back(std::move(*line));
  }
  if (auto last = framer.finish()) lines.push_back(std::move(*last));
  return lines;
}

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
      FUZZ_REQUIRE(line.starts_with(prefix) && !classified.ipc);
      FUZZ_REQUIRE(log == "[sidecar] " + prefix);
      break;
    case app::SidecarLine::Kind::Echo:
      FUZZ_REQUIRE(!line.starts_with(prefix) && !classified.ipc);
      FUZZ_REQUIRE(log == "[sidecar] " + line);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the size of each read, so lines and CR LF pairs are cut anywhere.
  std::size_t read_size = 1 + data[0];
  std::string_view output = fuzz::as_text(data + 1, size - 1);

  std::vector<std::string> lines = framed_lines(output, read_size);
  FUZZ_REQUIRE(lines == reference_lines(output));
  for (const auto& line : lines) {
    // The reader stops at the first line that is not UTF-8 text.
    if (!util::is_valid_utf8(line)) break;
    check_line(line);
  }
  return 0;
}
