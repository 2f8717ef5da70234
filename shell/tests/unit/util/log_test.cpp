#include "util/log.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapeControlCharactersTest, WritesControlsOutAndKeepsTheRest) {
  struct Case {
    const char* name;
    std::string text;
    std::string escaped;
  } cases[] = {
      {"plain", "plain text: 0.2.0 -> 0.3.0", "plain text: 0.2.0 -> 0.3.0"},
      {"line breaks and tab", "a\nb\r\nc\td", "a\\nb\\r\\nc\\td"},
      {"NUL", std::string("nul\0end", 7), "nul\\u{0}end"},
      {"escape sequence and DEL", "\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      // U+0085 (next line) and U+009B (command introducer) are controls too.
      {"C1 controls", "x\xc2\x85y\xc2\x9b", "x\\u{85}y\\u{9b}"},
      // Letters beyond ASCII, U+00A0 and bytes that are not UTF-8 stay as they are.
      {"not controls", "caf\xc3\xa9 \xc2\xa0 \x9b\xff \xc2", "caf\xc3\xa9 \xc2\xa0 \x9b\xff \xc2"},
      {"backslashes", "back\\slash \\n", "back\\slash \\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(util::escape_control_characters(c.text), c.escaped);
  }
}

}  // namespace
