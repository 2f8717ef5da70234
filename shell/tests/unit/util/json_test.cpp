#include "util/json.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using util::Json;

struct ParseError {
  std::string input;
  std::string error;
};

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

TEST(JsonQuoteTest, QuotesWithTheSameEscapes) {
  EXPECT_EQ(util::json_quote("a\"b\x01"), R"("a\"b\u0001")");
  EXPECT_EQ(util::json_quote(""), R"("")");
}

}  // namespace
