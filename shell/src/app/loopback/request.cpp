/*
 * Builds the request text of one loopback exchange, and takes the JSON body out of the raw answer.
 */
#include "app/loopback/request.hpp"

#include "util/utf8.hpp"

namespace app {

std::string format_ipc_request(std::string_view method, std::string_view path, std::string_view token,
                               std::string_view body_text) {
  std::string length = std::to_string(body_text.size());
  std::string request;
  // 160 covers the fixed header text, including the digits of the length, so the appends below
  // normally need no reallocation.
  request.reserve(160 + method.size() + path.size() + token.size() + body_text.size());
  request.append(method).append(" ").append(path).append(" HTTP/1.0\r\n");
  request.append("Host: 127.0.0.1\r\n");
  request.append("Authorization: Bearer ").append(token).append("\r\n");
  request.append("Content-Type: application/json\r\n");
  request.append("Content-Length: ").append(length).append("\r\n");
  // The connection is closed after one answer, so the reader can treat the end of the stream as
  // the end of the answer.
  request.append("Connection: close\r\n\r\n");
  request.append(body_text);
  return request;
}

util::Result<util::Json> read_ipc_answer(std::string_view received) {
  // The check covers the whole answer, headers included, before any parsing.
  if (!util::is_valid_utf8(received)) return util::fail("stream did not contain valid UTF-8");
  constexpr std::string_view kBlankLine = "\r\n\r\n";
  std::size_t cut = received.find(kBlankLine);
  // Without a blank line, the text handed to the parser is empty.
  std::string_view text = cut == std::string_view::npos ? std::string_view() : received.substr(cut + kBlankLine.size());
  auto parsed = util::parse_json(text);
  if (!parsed) return util::fail("bad IPC response: " + parsed.error());
  return std::move(parsed).value();
}

}  // namespace app
