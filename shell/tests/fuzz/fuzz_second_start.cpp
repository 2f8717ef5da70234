// The message a second start sends over the instance socket. Anyone who can reach the socket can
// send anything; the running instance either drops it (not UTF-8) or reads a folder and an
// argument list that encode back to the very bytes it received.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "host/instance/single_instance.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string message(fuzz::as_text(data, size));
  auto decoded = host::decode_second_start(message);
  FUZZ_REQUIRE(decoded.has_value() == util::is_valid_utf8(message));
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
