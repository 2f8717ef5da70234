/*
 * Checks version parsing and ordering. parse_version splits text into major, minor and patch
 * numbers plus pre-release and build identifiers, or gives none, and to_string must print the same
 * text back. compare_versions returns a std::strong_ordering in which build metadata also takes
 * part. As a result, two versions compare equal only when their texts are identical.
 */
#include "context/semver.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace context {
namespace {

using Ids = std::vector<std::string>;

struct Parsed {
  std::string_view text;
  std::uint64_t major, minor, patch;
  Ids pre, build;
};

class ParseValid : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParseValid, SplitsEveryPartAndPrintsBack) {
  const Parsed& p = GetParam();
  auto v = parse_version(p.text);
  ASSERT_TRUE(v.has_value()) << p.text;
  EXPECT_EQ(v->major, p.major);
  EXPECT_EQ(v->minor, p.minor);
  EXPECT_EQ(v->patch, p.patch);
  EXPECT_EQ(v->pre, p.pre);
  EXPECT_EQ(v->build, p.build);
  // Printing back must reproduce the input exactly, including leading zeros kept in build
  // identifiers such as 001.
  EXPECT_EQ(v->to_string(), p.text);
}

INSTANTIATE_TEST_SUITE_P(
    Versions, ParseValid,
    ::testing::Values(Parsed{"0.2.0", 0, 2, 0, {}, {}}, Parsed{"1.22.333", 1, 22, 333, {}, {}},
                      Parsed{"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
                      Parsed{"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
                      Parsed{"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
                      Parsed{"1.0.0-x-y.0a", 1, 0, 0, {"x-y", "0a"}, {}},
                      Parsed{"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
                      Parsed{"1.0.0+001.exp-sha", 1, 0, 0, {}, {"001", "exp-sha"}},
                      Parsed{"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
                      Parsed{"18446744073709551615.0.0", 18446744073709551615u, 0, 0, {}, {}}));

class ParseInvalid : public ::testing::TestWithParam<std::string_view> {};

// Refused inputs include missing or extra parts, a leading v, blanks or minus sign, and leading
// zeros in a core number or a numeric pre-release identifier. Also refused are empty identifiers
// or empty text after - or +, characters other than ASCII letters, digits and hyphen, a number
// above 2^64-1, and a second plus.
TEST_P(ParseInvalid, GivesNone) { EXPECT_FALSE(parse_version(GetParam()).has_value()) << GetParam(); }

INSTANTIATE_TEST_SUITE_P(Versions, ParseInvalid,
                         ::testing::Values("", "1", "1.2", "1.2.3.4", "v1.2.3", " 1.2.3", "1.2.3 ", "01.2.3", "1.02.3",
                                           "1.2.03", "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3+a..b",
                                           "1.2.3-a_b", "1.2.3+é", "1..3", "a.b.c", "-1.2.3", "1.2.-3",
                                           "18446744073709551616.0.0", "1.2.3-beta+", "1.2.3+b+c"));

// Each version is strictly below the next one.
TEST(ComparePrecedence, AscendingChain) {
  // Pre-release numbers compare as numbers (9 < 10), and numbers sort below words (10 < alpha).
  // Any pre-release sorts below its release. A release sorts below the same release with build
  // metadata, whose identifiers follow the same rules: 10 < a, and a < a.1 because the longer list
  // wins when one is a prefix of the other.
  const std::vector<std::string_view> ascending{
      "0.1.9",      "0.2.0-0",     "0.2.0-9",       "0.2.0-10",         "0.2.0-alpha", "0.2.0",        "0.2.1",
      "0.10.0",     "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11",
      "1.0.0-rc.1", "1.0.0",       "1.0.0+1",       "1.0.0+2",          "1.0.0+10",    "1.0.0+a",      "1.0.0+a.1",
      "2.0.0",      "10.0.0",      "10.0.0+0001.z", "10.0.0+2.a",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    auto lower = parse_version(ascending[i]);
    auto higher = parse_version(ascending[i + 1]);
    ASSERT_TRUE(lower && higher) << ascending[i] << " / " << ascending[i + 1];
    // Both directions are checked, so an ordering that merely avoids less in one direction cannot
    // pass.
    EXPECT_EQ(compare_versions(*lower, *higher), std::strong_ordering::less)
        << ascending[i] << " < " << ascending[i + 1];
    EXPECT_EQ(compare_versions(*higher, *lower), std::strong_ordering::greater)
        << ascending[i + 1] << " > " << ascending[i];
  }
}

TEST(ComparePrecedence, EqualityIncludesBuildMetadata) {
  struct Pair {
    std::string_view a, b;
    bool equal;
  };
  // 1 and 01 name the same number but differ as text, so they must not compare equal. rc.01a
  // parses despite its leading zero because 01a is alphanumeric.
  for (const Pair& p : {Pair{"1.2.3", "1.2.3", true}, Pair{"1.2.3-rc.1+b.7", "1.2.3-rc.1+b.7", true},
                        Pair{"1.2.3", "1.2.3+build", false}, Pair{"1.2.3+1", "1.2.3+01", false},
                        Pair{"1.2.3+a", "1.2.3+b", false}, Pair{"1.2.3-rc.1", "1.2.3-rc.01a", false}}) {
    auto a = parse_version(p.a), b = parse_version(p.b);
    ASSERT_TRUE(a && b) << p.a << " / " << p.b;
    EXPECT_EQ(*a == *b, p.equal) << p.a << " vs " << p.b;
    EXPECT_EQ(compare_versions(*a, *b) == 0, p.equal) << p.a << " vs " << p.b;
  }
}

TEST(ComparePrecedence, NumericBuildIdentifiersCompareAsNumbersDespiteLeadingZeros) {
  // "001" is 1, which is below 2 although its text is longer.
  auto small = parse_version("1.0.0+001"), large = parse_version("1.0.0+2");
  ASSERT_TRUE(small && large);
  EXPECT_EQ(compare_versions(*small, *large), std::strong_ordering::less);
  // Same number, different text: ordered, never equal, and consistently in both directions.
  auto plain = parse_version("1.0.0+1"), padded = parse_version("1.0.0+01");
  ASSERT_TRUE(plain && padded);
  // The tie between 1 and 01 is broken with the unpadded text first.
  EXPECT_EQ(compare_versions(*plain, *padded), std::strong_ordering::less);
  EXPECT_EQ(compare_versions(*padded, *plain), std::strong_ordering::greater);
}

}  // namespace
}  // namespace context
