/*
 * Unit tests for the loopback IPC helpers. They check the exact text `format_ipc_request` builds,
 * how `read_ipc_answer` takes a single JSON value after the first CRLF blank line, and the compact
 * JSON that `ipc_info_json` and `serialize_ipc_info` write for an IpcInfo. Most tests are tables
 * of cases fed through one check.
 */
#include "app/loopback/request.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/loopback/client.hpp"

namespace app {
namespace {

TEST(FormatRequestTest, WithoutBody) {
  // An empty body still gets an explicit `Content-Length: 0`, and the blank line closes the header
  // with nothing after it.
  EXPECT_EQ(format_ipc_request("GET", "/status", "tok", ""),
            "GET /status HTTP/1.0\r\n"
            "Host: 127.0.0.1\r\n"
            "Authorization: Bearer tok\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 0\r\n"
            "Connection: close\r\n"
            "\r\n");
}

// The first body is 21 bytes. The `ends_with` check also proves the body follows the blank line
// directly, with no added bytes.
TEST(FormatRequestTest, BodyLengthCountsBytes) {
  struct Case {
    std::string body;
    std::string length_line;
  };
  const Case cases[] = {
      {R"({"channel":"staging"})", "Content-Length: 21\r\n"},
      {"\"caf\xC3\xA9 \xE2\x80\x94\"", "Content-Length: 11\r\n"},  // 7 characters, 11 bytes
      {"false", "Content-Length: 5\r\n"},
  };
  for (const auto& c : cases) {
    std::string request = format_ipc_request("POST", "/server", "t", c.body);
    EXPECT_NE(request.find(c.length_line), std::string::npos) << request;
    EXPECT_TRUE(request.ends_with("Connection: close\r\n\r\n" + c.body)) << request;
  }
}

// Depending on `ok`, `json_or_error` is compared either with the compact JSON of the value or with
// the error text.
struct AnswerCase {
  const char* name;
  std::string received;
  std::string json_or_error;  // compact JSON on success
  bool ok;
};

class ReadAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(ReadAnswerTest, TakesTheJsonAfterTheFirstBlankLine) {
  const AnswerCase& c = GetParam();
  auto got = read_ipc_answer(c.received);
  // ASSERT stops the case when success or failure differs, and the streamed text shows what
  // actually came back.
  ASSERT_EQ(got.ok(), c.ok) << (got ? util::to_compact_json(got.value()) : got.error());
  EXPECT_EQ(got ? util::to_compact_json(got.value()) : got.error(), c.json_or_error);
}

// The status line is never judged, so a 401 still parses. Only CRLF CRLF separates, which is why
// an LF-only answer finds no body. Later blank lines and white space around the value count as
// JSON white space. Columns are 1-based: in "{} x" column 4 is the x, and in "{}{}" column 3 is
// the second brace. Invalid UTF-8 anywhere, headers included, gives an error without the "bad IPC
// response" prefix.
INSTANTIATE_TEST_SUITE_P(
    Answers, ReadAnswerTest,
    ::testing::Values(
        AnswerCase{"ok", "HTTP/1.0 200 OK\r\nX: y\r\n\r\n{\"state\":\"online\"}", R"({"state":"online"})", true},
        AnswerCase{"status_401_is_not_an_error", "HTTP/1.1 401 Unauthorized\r\n\r\n{\"error\":\"unauthorized\"}",
                   R"({"error":"unauthorized"})", true},
        AnswerCase{"crlfcrlf_inside_json", "HTTP/1.0 200 OK\r\n\r\n{\"a\":\r\n\r\n1}", R"({"a":1})", true},
        AnswerCase{"surrounding_white_space", "H\r\n\r\n \n[1,2]\r\n", "[1,2]", true},
        AnswerCase{"scalar", "H\r\n\r\nnull", "null", true},
        AnswerCase{"headers_only", "HTTP/1.0 200 OK\r\nA: b\r\n",
                   "bad IPC response: EOF while parsing a value at line 1 column 0", false},
        AnswerCase{"ends_after_blank_line", "HTTP/1.0 200 OK\r\n\r\n",
                   "bad IPC response: EOF while parsing a value at line 1 column 0", false},
        AnswerCase{"empty", "", "bad IPC response: EOF while parsing a value at line 1 column 0", false},
        AnswerCase{"lf_only_separator", "HTTP/1.0 200 OK\n\n{}",
                   "bad IPC response: EOF while parsing a value at line 1 column 0", false},
        AnswerCase{"trailing_text", "H\r\n\r\n{} x", "bad IPC response: trailing characters at line 1 column 4", false},
        AnswerCase{"second_value", "H\r\n\r\n{}{}", "bad IPC response: trailing characters at line 1 column 3", false},
        AnswerCase{"invalid_utf8_in_headers", "HTTP/1.0 200 \xFF\r\n\r\n{}", "stream did not contain valid UTF-8",
                   false},
        AnswerCase{"invalid_utf8_in_body", "H\r\n\r\n\"\xC3\"", "stream did not contain valid UTF-8", false},
        // Found by fuzzing: a number beyond a double ended the whole process.
        AnswerCase{"number_beyond_double_after_zero_bytes", std::string("\0I\0\0\0``\0\r\n\r\n9405e4444\n\rm", 24),
                   "bad IPC response: number out of range at line 1 column 9", false},
        AnswerCase{
            "number_beyond_double_after_blank_lines",
            "HTH:\r\n\r\n\r\n\r88888888888888E8888888888E8%8888888898ver\":\"777 b;e escaped to r\":00nffffffliP/1.0 ]",
            "bad IPC response: number out of range at line 2 column 26", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IpcInfoJsonTest, CompactPortFirst) {
  struct Case {
    IpcInfo info;
    std::string json;
  };
  const Case cases[] = {
      {{8, "t"}, R"({"port":8,"token":"t"})"},
      {{65535, "a\"b\\c\nd\x01\x7F\xC3\xA9"}, "{\"port\":65535,\"token\":\"a\\\"b\\\\c\\nd\\u0001\x7F\xC3\xA9\"}"},
      {{443, "\b\t\f\r"}, R"({"port":443,"token":"\b\t\f\r"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ipc_info_json(c.info), c.json);
    // Starting from "x" shows that `serialize_ipc_info` appends to the string rather than
    // replacing it.
    std::string appended = "x";
    serialize_ipc_info(c.info, appended);
    EXPECT_EQ(appended, "x" + c.json);
  }
}

}  // namespace
}  // namespace app
