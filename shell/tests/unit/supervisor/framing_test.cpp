#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/sidecar_lines.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

// Feeds the chunks in order and collects every line, the unterminated rest included.
std::vector<std::string> frame(const std::vector<std::string>& chunks) {
  SidecarLineFramer framer;
  std::vector<std::string> lines;
  for (const auto& chunk : chunks) {
    framer.append(chunk);
    while (auto line = framer.next_line()) lines.push_back(*line);
  }
  if (auto rest = framer.finish()) lines.push_back(*rest);
  return lines;
}

struct FramingCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> lines;
};

class FramingTest : public ::testing::TestWithParam<FramingCase> {};

TEST_P(FramingTest, SplitsIntoLines) { EXPECT_EQ(frame(GetParam().chunks), GetParam().lines); }

INSTANTIATE_TEST_SUITE_P(
    Streams, FramingTest,
    ::testing::Values(FramingCase{"lf", {"a\nb\n"}, {"a", "b"}}, FramingCase{"crlf", {"a\r\nb\r\n"}, {"a", "b"}},
                      FramingCase{"only_one_cr_removed", {"a\r\r\n"}, {"a\r"}},
                      FramingCase{"lone_cr_is_text", {"a\rb\n"}, {"a\rb"}},
                      FramingCase{"empty_lines", {"\n\r\n\n"}, {"", "", ""}},
                      FramingCase{"last_line_unterminated", {"a\nb"}, {"a", "b"}},
                      FramingCase{"last_line_keeps_its_cr", {"a\nb\r"}, {"a", "b\r"}},
                      FramingCase{"cr_and_lf_split_across_reads", {"ab\r", "\ncd\n"}, {"ab", "cd"}},
                      FramingCase{"byte_by_byte", {"x", "y", "\r", "\n", "z"}, {"xy", "z"}},
                      FramingCase{"nothing", {}, {}}, FramingCase{"empty_chunks", {"", ""}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FramingTest, LongStreamKeepsEveryLineInOrder) {
  SidecarLineFramer framer;
  std::vector<std::string> lines;
  std::string expected_last;
  for (int i = 0; i < 5000; ++i) {
    std::string line = "line " + std::to_string(i);
    // Cut each line in two, so that no read ends on a line boundary.
    framer.append(line.substr(0, 3));
    framer.append(line.substr(3) + "\n");
    while (auto got = framer.next_line()) lines.push_back(*got);
  }
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines[2500], "line 2500");
  EXPECT_EQ(lines.back(), "line 4999");
  EXPECT_FALSE(framer.finish().has_value());
}

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

class Utf8Test : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Test, Validates) { EXPECT_EQ(util::is_valid_utf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8Test,
    ::testing::Values(Utf8Case{"ascii", "hello", true}, Utf8Case{"empty", "", true},
                      Utf8Case{"nul_byte", std::string("a\0b", 3), true}, Utf8Case{"two_byte", "caf\xC3\xA9", true},
                      Utf8Case{"three_byte_dash", "\xE2\x80\x94", true},
                      Utf8Case{"four_byte", "\xF0\x9F\x96\xA8", true}, Utf8Case{"max", "\xF4\x8F\xBF\xBF", true},
                      Utf8Case{"latin1", "caf\xE9", false}, Utf8Case{"lone_continuation", "\x80", false},
                      Utf8Case{"overlong_two", "\xC0\xAF", false}, Utf8Case{"overlong_three", "\xE0\x80\xAF", false},
                      Utf8Case{"overlong_four", "\xF0\x80\x80\xAF", false},
                      Utf8Case{"surrogate", "\xED\xA0\x80", false}, Utf8Case{"past_max", "\xF4\x90\x80\x80", false},
                      Utf8Case{"f5", "\xF5\x80\x80\x80", false}, Utf8Case{"truncated_at_end", "ab\xE2\x80", false},
                      Utf8Case{"bad_third_byte", "\xE2\x80\x41", false}, Utf8Case{"never_utf8", "\xFF", false},
                      Utf8Case{"cut_two_byte", "\xC3", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace app
