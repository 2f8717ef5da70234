// The message a second start sends over the instance socket. Anyone who can reach the socket can
// send anything, in pieces of any size; the running instance drops it (larger than its bound, or
// not UTF-8) or reads a folder and an argument list that encode back to the very bytes it received.
// The first byte sets the size of the pieces the message arrives in.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "host/instance/single_instance.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = (std::size_t{data[0]} + 1) * 4099;
  const std::string message(fuzz::as_text(data + 1, size - 1));

  host::SecondStartBuffer buffer;
  bool kept = true;
  for (std::size_t at = 0; at < message.size(); at += piece) {
    bool taken = buffer.append(std::string_view(message).substr(at, piece));
    // Refused exactly once the bound is passed, and never taken back.
    FUZZ_REQUIRE(taken == (kept && std::min(at + piece, message.size()) <= host::SecondStartBuffer::kMaxBytes));
    kept = taken;
  }
  auto decoded = buffer.finish();
  FUZZ_REQUIRE(decoded.has_value() ==
               (message.size() <= host::SecondStartBuffer::kMaxBytes && util::is_valid_utf8(message)));
  if (!decoded) return 0;

  const std::string pair("\0\0", 2);
  if (message.find(pair) == std::string::npos) {
    // No separator: the whole message is the folder, and there are no arguments.
    FUZZ_REQUIRE(decoded->cwd == message && decoded->args.empty());
    return 0;
  }
  FUZZ_REQUIRE(decoded->cwd.find(pair) == std::string::npos);
  FUZZ_REQUIRE(host::encode_second_start(decoded->cwd, decoded->args) == message);
  return 0;
}
