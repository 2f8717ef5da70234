#include "util/json.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using util::Json;

struct ParseError {
  std::string input;
  std::string error;
};

void PrintTo(const ParseError& c, std::ostream* os) { *os << testing::PrintToString(c.input.substr(0, 60)); }

class JsonParseErrorTest : public testing::TestWithParam<ParseError> {};

TEST_P(JsonParseErrorTest, ReportsProblemWithLineAndColumn) {
  auto parsed = util::parse_json(GetParam().input);
  ASSERT_FALSE(parsed) << "parsed as " << parsed.value().dump();
  EXPECT_EQ(parsed.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(EndOfInputAndTrailingText, JsonParseErrorTest,
                         testing::Values(ParseError{"", "EOF while parsing a value at line 1 column 0"},
                                         ParseError{"  ", "EOF while parsing a value at line 1 column 2"},
                                         ParseError{"\n\n ", "EOF while parsing a value at line 3 column 1"},
                                         ParseError{"[1,", "EOF while parsing a value at line 1 column 3"},
                                         ParseError{"[1", "EOF while parsing a list at line 1 column 2"},
                                         ParseError{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
                                         ParseError{"\"abc", "EOF while parsing a string at line 1 column 4"},
                                         ParseError{"tru", "EOF while parsing a value at line 1 column 3"},
                                         // The column is that of the first byte after the value that is not blank.
                                         ParseError{"{} x", "trailing characters at line 1 column 4"},
                                         ParseError{"1 2", "trailing characters at line 1 column 3"},
                                         ParseError{"1 23", "trailing characters at line 1 column 3"},
                                         ParseError{"1x", "trailing characters at line 1 column 2"},
                                         ParseError{"1 tr", "trailing characters at line 1 column 3"},
                                         ParseError{"1 \"a b\"", "trailing characters at line 1 column 3"},
                                         ParseError{"[1] [2]", "trailing characters at line 1 column 5"},
                                         ParseError{"{\"k\":\"]} \"}  {}", "trailing characters at line 1 column 14"},
                                         ParseError{"{}\n  x", "trailing characters at line 2 column 3"},
                                         ParseError{"1.5e3e", "trailing characters at line 1 column 6"},
                                         ParseError{"[1 2]", "expected `,` or `]` at line 1 column 4"}));

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]",
                   std::string_view core = "") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += core;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Inputs the reader must refuse without throwing: numbers beyond a double, a NUL byte (a byte
// like any other, never the end of the text), a byte-order mark, and nesting past 128 levels.
INSTANTIATE_TEST_SUITE_P(
    HostileInput, JsonParseErrorTest,
    testing::Values(ParseError{"1e400", "number out of range at line 1 column 5"},
                    ParseError{"-1e400", "number out of range at line 1 column 6"},
                    ParseError{R"({"port":1e400,"token":"t"})", "number out of range at line 1 column 13"},
                    ParseError{"[0,\n-1e400]", "number out of range at line 2 column 6"},
                    ParseError{"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
                    // An integer too long for 64 bits is a double, and out of range before what follows.
                    ParseError{"[1" + std::string(400, '0') + "] x", "number out of range at line 1 column 402"},
                    ParseError{std::string(R"({"port":1,"token":"t"})") + '\0' + R"({"token":"x"})",
                               "trailing characters at line 1 column 23"},
                    ParseError{std::string("1\0", 2), "trailing characters at line 1 column 2"},
                    ParseError{std::string("\0", 1), "expected value at line 1 column 1"},
                    ParseError{std::string("[1,\0]", 5), "expected value at line 1 column 4"},
                    ParseError{std::string("[1\0]", 4), "expected `,` or `]` at line 1 column 3"},
                    ParseError{std::string("\"a\0b\"", 5),
                               "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
                    ParseError{"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
                    ParseError{"\xEF\xBB\xBF", "expected value at line 1 column 1"},
                    ParseError{" \xEF\xBB\xBF{}", "expected value at line 1 column 2"},
                    ParseError{nested(129), "recursion limit exceeded at line 1 column 129"},
                    ParseError{nested(200000), "recursion limit exceeded at line 1 column 129"},
                    ParseError{nested(129, "{\"a\":", "}", "1"), "recursion limit exceeded at line 1 column 641"},
                    // Brackets inside strings do not count towards the depth.
                    ParseError{"[\"[[[[\"," + nested(128) + "]", "recursion limit exceeded at line 1 column 136"},
                    // Found by fuzzing.
                    ParseError{"-43e888u1", "number out of range at line 1 column 7"},
                    // The problem is named by where the reader stands, never by words inside the string
                    // it was reading.
                    ParseError{R"(["control character \q"])", "invalid escape or UTF-8 in string at line 1 column 22"},
                    ParseError{R"({"a":"; expected end of input)", "EOF while parsing a string at line 1 column 29"},
                    ParseError{R"(["while parsing array)", "EOF while parsing a string at line 1 column 21"}),
    [](const testing::TestParamInfo<ParseError>& info) { return "case" + std::to_string(info.index); });

TEST(JsonDepthTest, AcceptsExactly128Levels) {
  auto arrays = util::parse_json(nested(128));
  ASSERT_TRUE(arrays) << arrays.error();
  auto objects = util::parse_json(nested(127, "{\"a\":", "}", "1").insert(0, "[").append("]"));
  ASSERT_TRUE(objects) << objects.error();
  // An error before the limit is reached is the one reported.
  EXPECT_EQ(util::parse_json("[1 " + nested(200)).error(), "expected `,` or `]` at line 1 column 4");
}

struct ParseValue {
  std::string input;
  Json expected;
};

class JsonParseValueTest : public testing::TestWithParam<ParseValue> {};

TEST_P(JsonParseValueTest, ParsesOneValueWithBlanksAround) {
  auto parsed = util::parse_json(GetParam().input);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(parsed.value(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Values, JsonParseValueTest,
                         testing::Values(ParseValue{"\r\n\r\n{}", Json::object()},
                                         ParseValue{" \t[1, \"x\"]\n", Json::array({1, "x"})},
                                         ParseValue{"{\"b\":1,\"a\":2}", Json{{"b", 1}, {"a", 2}}},
                                         ParseValue{"null", Json()}, ParseValue{"-0.5", Json(-0.5)}));

TEST(JsonParseTest, KeepsMemberOrder) {
  auto parsed = util::parse_json("{\"z\":1,\"a\":2,\"m\":3}");
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(util::to_compact_json(parsed.value()), "{\"z\":1,\"a\":2,\"m\":3}");
}

// Members "k0":0,"k1":1,… without braces, with some values given instead.
std::string numbered_members(std::size_t count, const std::map<std::size_t, std::string>& values = {}) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    auto given = values.find(i);
    text +=
        (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (given != values.end() ? given->second : std::to_string(i));
  }
  return text;
}

struct DuplicateKeys {
  std::string input;
  std::string compact;  // the value read, written back
};

void PrintTo(const DuplicateKeys& c, std::ostream* os) { *os << testing::PrintToString(c.input.substr(0, 60)); }

class JsonDuplicateKeyTest : public testing::TestWithParam<DuplicateKeys> {};

// A key given twice keeps the place it first had and takes the last value given, whatever the
// values are and however many members come between.
TEST_P(JsonDuplicateKeyTest, KeepsFirstPlaceAndLastValue) {
  auto parsed = util::parse_json(GetParam().input);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ(util::to_compact_json(parsed.value()), GetParam().compact);
}

// A large object whose repeated keys come between new ones, so that members after them move
// down; one key is too long to be kept inside its string.
const std::string kLongKey = "\"a key longer than a string holds in itself\"";
const std::string kInterleaved =
    "{" + kLongKey + R"(:1,"a":1,)" + kLongKey + R"(:2,"b":2,"a":3,"c":3,"d":4,"e":5,"f":6,"g":7,"a":[8],"h":9})";
const std::string kInterleavedRead = "{" + kLongKey + R"(:2,"a":[8],"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":9})";

INSTANTIATE_TEST_SUITE_P(
    Rule, JsonDuplicateKeyTest,
    testing::Values(DuplicateKeys{R"({"a":1,"a":2})", R"({"a":2})"},
                    DuplicateKeys{R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
                    DuplicateKeys{R"({"a":1,"a":2,"a":3,"b":4,"a":5})", R"({"a":5,"b":4})"},
                    DuplicateKeys{R"({"a":{"x":1},"b":0,"a":[2]})", R"({"a":[2],"b":0})"},
                    DuplicateKeys{R"({"a":[1],"a":{"y":{"z":1,"z":2}}})", R"({"a":{"y":{"z":2}}})"},
                    DuplicateKeys{R"({"":1,"":null})", R"({"":null})"},
                    // Keys are compared after escapes are read, byte for byte.
                    DuplicateKeys{R"({"\u0061":1,"a":2,"A":3})", R"({"a":2,"A":3})"},
                    DuplicateKeys{R"({"a":1,"a\u0000":2})", "{\"a\":1,\"a\\u0000\":2}"},
                    // Objects large enough to be searched through a table rather than in a line.
                    DuplicateKeys{"{" + numbered_members(20) + R"(,"k3":"x","k19":"y","k0":"z"})",
                                  "{" + numbered_members(20, {{0, R"("z")"}, {3, R"("x")"}, {19, R"("y")"}}) + "}"},
                    DuplicateKeys{R"({"k":1,)" + numbered_members(9) + R"(,"k":2})",
                                  R"({"k":2,)" + numbered_members(9) + "}"},
                    DuplicateKeys{kInterleaved, kInterleavedRead},
                    // Large objects inside one another, each with its own repeated keys.
                    DuplicateKeys{R"({"o":)" + kInterleaved + "," + numbered_members(9) + R"(,"o":)" + kInterleaved +
                                      R"(,"k4":"x"})",
                                  R"({"o":)" + kInterleavedRead + "," + numbered_members(9, {{4, R"("x")"}}) + "}"}),
    [](const testing::TestParamInfo<DuplicateKeys>& info) { return "case" + std::to_string(info.index); });

struct Compact {
  Json value;
  std::string text;
};

class CompactJsonTest : public testing::TestWithParam<Compact> {};

TEST_P(CompactJsonTest, WritesWithoutBlanksAndWithStandardEscapes) {
  EXPECT_EQ(util::to_compact_json(GetParam().value), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Escaping, CompactJsonTest,
    testing::Values(Compact{Json("say \"hi\" \\ now"), R"("say \"hi\" \\ now")"},
                    Compact{Json("\b\t\n\f\r"), R"("\b\t\n\f\r")"},
                    Compact{Json(std::string("\x01\x1f\x0b", 3)), R"("\u0001\u001f\u000b")"},
                    Compact{Json(std::string("\x7f", 1)), "\"\x7f\""},
                    Compact{Json("caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x96\xa8"),
                            "\"caf\xc3\xa9 \xe2\x86\x92 \xf0\x9f\x96\xa8\""},
                    Compact{Json("a/b"), R"("a/b")"}, Compact{Json{{"channel", "staging"}}, R"({"channel":"staging"})"},
                    Compact{Json{{"port", 8}, {"token", "t\"\n"}}, R"({"port":8,"token":"t\"\n"})"},
                    Compact{Json::array({1, true, nullptr, Json::object()}), "[1,true,null,{}]"}));

// A value built in code has no depth limit; writing and destroying it must not use the stack per
// level.
TEST(CompactJsonTest, WritesAndDropsAValueNestedAMillionLevels) {
  constexpr std::size_t kDepth = 1'000'000;
  Json value = Json::array({Json{{"k", Json::array({1, "x"})}, {"e", Json::object()}}});
  for (std::size_t i = 1; i < kDepth; ++i) {
    Json outer = Json::array();
    outer.push_back(std::move(value));
    value = std::move(outer);
  }
  std::string text = util::to_compact_json(value);
  // Compared as a whole but not printed: a million brackets help nobody.
  EXPECT_TRUE(text == std::string(kDepth, '[') + R"({"k":[1,"x"],"e":{}})" + std::string(kDepth, ']'))
      << text.substr(0, 20) << "…" << text.substr(text.size() - 20);
}

TEST(JsonQuoteTest, QuotesWithTheSameEscapes) {
  EXPECT_EQ(util::json_quote("a\"b\x01"), R"("a\"b\u0001")");
  EXPECT_EQ(util::json_quote(""), R"("")");
}

}  // namespace
