// Everything the sidecar sends back on one connection: the reader answers with the JSON value
// after the first blank line or with one of its error texts, never anything else.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/loopback/request.hpp"
#include "fuzz_support.hpp"
#include "util/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view received = fuzz::as_text(data, size);
  auto answer = app::read_ipc_answer(received);
  if (!util::is_valid_utf8(received)) {
    FUZZ_REQUIRE(!answer && answer.error() == "stream did not contain valid UTF-8");
    return 0;
  }
  std::size_t cut = received.find("\r\n\r\n");
  if (cut == std::string_view::npos) {
    FUZZ_REQUIRE(!answer && answer.error() == "bad IPC response: EOF while parsing a value at line 1 column 0");
    return 0;
  }
  if (!answer) FUZZ_REQUIRE(answer.error().starts_with("bad IPC response: "));

  // The status line and headers are never looked at: another head gives the same outcome.
  std::string other_head = "HTTP/1.0 500 Internal Server Error\r\nX: {\r\n\r\n";
  other_head.append(received.substr(cut + 4));
  auto same = app::read_ipc_answer(other_head);
  FUZZ_REQUIRE(same.ok() == answer.ok());
  if (answer)
    FUZZ_REQUIRE(same.value() == answer.value());
  else
    FUZZ_REQUIRE(same.error() == answer.error());
  return 0;
}
