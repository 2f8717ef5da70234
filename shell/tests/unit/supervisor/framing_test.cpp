#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "app/sidecar/output.hpp"
#include "live_heap.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

// Feeds the chunks in order and collects every piece, the unterminated rest included.
std::vector<SidecarLinePiece> frame_pieces(const std::vector<std::string>& chunks,
                                           std::size_t max_line = kMaxSidecarLineBytes) {
  SidecarLineFramer framer(max_line);
  std::vector<SidecarLinePiece> pieces;
  for (const auto& chunk : chunks) {
    framer.append(chunk);
    while (auto piece = framer.next_piece()) pieces.push_back(*piece);
  }
  framer.finish();
  while (auto piece = framer.next_piece()) pieces.push_back(*piece);
  return pieces;
}

// The same for lines within the bound, each of which comes whole.
std::vector<std::string> frame(const std::vector<std::string>& chunks) {
  std::vector<std::string> lines;
  for (const auto& piece : frame_pieces(chunks)) {
    EXPECT_TRUE(piece.starts_line && piece.ends_line) << piece.text;
    lines.push_back(piece.text);
  }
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
    while (auto got = framer.next_piece()) lines.push_back(got->text);
  }
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines.front(), "line 0");
  EXPECT_EQ(lines[2500], "line 2500");
  EXPECT_EQ(lines.back(), "line 4999");
  framer.finish();
  EXPECT_FALSE(framer.next_piece().has_value());
}

// Pieces as "text" for a whole line, "text>" for a first piece, ">text>" for a middle one and
// ">text" for a last one.
std::vector<std::string> marked(const std::vector<SidecarLinePiece>& pieces) {
  std::vector<std::string> out;
  for (const auto& piece : pieces)
    out.push_back((piece.starts_line ? "" : ">") + piece.text + (piece.ends_line ? "" : ">"));
  return out;
}

struct LongLineCase {
  const char* name;
  std::vector<std::string> chunks;
  std::vector<std::string> pieces;  // as marked() writes them; the bound is 8 bytes
};

class LongLineTest : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongLineTest, ComesInPiecesOfAtMostTheBound) {
  EXPECT_EQ(marked(frame_pieces(GetParam().chunks, 8)), GetParam().pieces);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, LongLineTest,
    ::testing::Values(
        LongLineCase{"at_the_bound", {"12345678\n"}, {"12345678"}},
        LongLineCase{"at_the_bound_with_crlf", {"12345678\r", "\n"}, {"12345678"}},
        LongLineCase{"one_past", {"123456789\n"}, {"12345678>", ">9"}},
        LongLineCase{"many_pieces", {"1234567812345678123\nnext\n"}, {"12345678>", ">12345678>", ">123", "next"}},
        // Before the stream ends, a piece is handed out as soon as the bound is passed.
        LongLineCase{
            "without_lf_while_reading", {"12345", "6789", "abcdefgh", "i"}, {"12345678>", ">9abcdefg>", ">hi"}},
        LongLineCase{"long_last_line_keeps_its_cr", {"123456789\r"}, {"12345678>", ">9\r"}},
        LongLineCase{"crlf_after_a_piece", {"123456789\r\n"}, {"12345678>", ">9"}},
        // A three-byte dash would be cut after its first byte: the piece ends before it.
        LongLineCase{"utf8_sequence_not_cut", {"1234567\xE2\x80\x94z\n"}, {"1234567>", ">\xE2\x80\x94z"}},
        LongLineCase{"four_byte_sequence_not_cut", {"12345\xF0\x9F\x96\xA8z\n"}, {"12345>", ">\xF0\x9F\x96\xA8z"}},
        // More continuation bytes than UTF-8 allows: not text anyway, cut at the bound.
        LongLineCase{"endless_continuation_bytes", {"1234\x80\x80\x80\x80\x80\n"}, {"1234\x80\x80\x80\x80>", ">\x80"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(LongLineTest, TheShellsBoundCutsAnEndlessLineAndReadingGoesOn) {
  const std::string chunk(8192, 'x');
  SidecarLineFramer framer;
  std::vector<SidecarLinePiece> pieces;
  for (int i = 0; i < 3 * 128 + 10; ++i) {  // a little over 3 MiB, read as the shell reads
    framer.append(chunk);
    while (auto piece = framer.next_piece()) pieces.push_back(*piece);
  }
  ASSERT_EQ(pieces.size(), 3u);
  for (const auto& piece : pieces) EXPECT_EQ(piece.text, std::string(kMaxSidecarLineBytes, 'x'));
  framer.append("\nafter\n");
  while (auto piece = framer.next_piece()) pieces.push_back(*piece);
  ASSERT_EQ(pieces.size(), 5u);
  EXPECT_EQ(pieces[3].text, std::string(10 * 8192, 'x'));
  EXPECT_TRUE(pieces[3].ends_line);
  EXPECT_EQ(pieces[4].text, "after");
  EXPECT_TRUE(pieces[4].starts_line && pieces[4].ends_line);
}

// A sidecar that never ends its line holds the shell's memory to about the bound, and what a
// long line took is handed back once it ends, not kept as spare room for the rest of its life.
TEST(LongLineTest, HoldsAboutTheBoundAndGivesItBackWhenTheLineEnds) {
  const std::string chunk(8192, 'x');
  SidecarLineFramer framer;
  const std::ptrdiff_t before = test_support::live_heap_bytes();
  std::ptrdiff_t most = 0;
  std::size_t pieces = 0;
  for (int i = 0; i < 8 * 128; ++i) {  // 8 MiB without a line feed
    framer.append(chunk);
    while (auto piece = framer.next_piece()) ++pieces;
    most = std::max(most, test_support::live_heap_bytes() - before);
  }
  EXPECT_EQ(pieces, 7u);
  EXPECT_LE(most, static_cast<std::ptrdiff_t>(2 * kMaxSidecarLineBytes + 2 * chunk.size()));
  framer.append("\nafter\n");
  while (framer.next_piece()) {
  }
  EXPECT_LE(test_support::live_heap_bytes() - before, 64 * 1024);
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
