/*
 * Tests that parse_manifest reads an update manifest's version, notes, date and package entries,
 * and that choose_package then picks the entry for this build's target keys. Bodies are written
 * with "@APP@" and "@PLAIN@" placeholders, and keyed swaps in the real keys before parsing.
 * Expected error texts go through the same swap, so messages that name a key still match. An error
 * comes from whichever step fails first: parsing, or the package choice made on a parsed manifest.
 * A last test covers check_rfc3339, whose messages also appear in the pub_date error.
 */
#include "host/updater/manifest.hpp"

#include <gtest/gtest.h>

#include "host/updater/rfc3339.hpp"

namespace host::updater {
namespace {

// The manifest texts name this build's target keys as "@APP@" and "@PLAIN@".
std::string keyed(std::string text) {
  // Each placeholder is replaced everywhere it occurs, and the next search starts just past the
  // inserted key, so text that was just inserted is never scanned again.
  for (const auto& [placeholder, key] :
       {std::pair{std::string("@APP@"), kTargetKeys[0]}, std::pair{std::string("@PLAIN@"), kTargetKeys[1]}})
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + key.size()))
      text.replace(at, placeholder.size(), key);
  return text;
}

// Each case gives a body, the version text expected after parsing, and the target key and URL that
// choose_package must pick. Together they show that a run of leading v letters is removed, that
// name stands in for version, that the app key is preferred over the plain key, and that a
// platforms map takes precedence over flat url and signature fields.
TEST(Manifest, ReadsVersionNotesDateAndPackage) {
  struct Case {
    const char* name;
    std::string body;
    const char* version;
    std::string target;
    const char* url;
  } cases[] = {
      {"flat",
       R"({"version":"0.3.0","notes":"n","pub_date":"2024-05-01T12:00:00Z","url":"https://h/a.tgz","signature":"s"})",
       "0.3.0", kTargetKeys[0], "https://h/a.tgz"},
      {"leading v dropped", R"({"version":"vv1.2.3-rc.1+b5","url":"https://h/a","signature":"s"})", "1.2.3-rc.1+b5",
       kTargetKeys[0], "https://h/a"},
      {"name for version", R"({"name":"0.4.0","url":"https://h/a","signature":"s"})", "0.4.0", kTargetKeys[0],
       "https://h/a"},
      {"both keys: the app key first",
       R"({"version":"0.3.0","platforms":{"@PLAIN@":{"url":"https://h/plain","signature":"s1"},)"
       R"("@APP@":{"url":"https://h/app","signature":"s2"}}})",
       "0.3.0", kTargetKeys[0], "https://h/app"},
      {"only the plain key", R"({"version":"0.3.0","platforms":{"@PLAIN@":{"url":"https://h/plain","signature":"s"}}})",
       "0.3.0", kTargetKeys[1], "https://h/plain"},
      {"platforms win over flat fields",
       R"({"version":"0.3.0","url":"https://h/flat","signature":"f","platforms":{"@PLAIN@":{"url":"https://h/p","signature":"s"}}})",
       "0.3.0", kTargetKeys[1], "https://h/p"},
      {"null optionals and unknown keys",
       R"({"version":"0.3.0","notes":null,"pub_date":null,"extra":[1],"url":"https://h/a","signature":"s"})", "0.3.0",
       kTargetKeys[0], "https://h/a"},
  };
  // SCOPED_TRACE tags any failure below with the case name, since all cases share one test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parse_manifest(keyed(c.body));
    // ASSERT returns from the whole test function, so a parse failure in one case skips the cases
    // after it; the message carries the parser's own error.
    ASSERT_TRUE(manifest.ok()) << manifest.error();
    EXPECT_EQ(manifest->version_text, c.version);
    auto choice = choose_package(manifest.value());
    ASSERT_TRUE(choice.ok()) << choice.error();
    EXPECT_EQ(choice->target, c.target);
    EXPECT_EQ(choice->entry.url, c.url);
  }
  // Only the flat case carries notes and pub_date, so it is parsed again to check them and to
  // check that raw still holds the notes key as read.
  auto full = parse_manifest(keyed(cases[0].body));
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(full->notes, "n");
  EXPECT_EQ(full->pub_date, "2024-05-01T12:00:00Z");
  EXPECT_EQ(full->raw["notes"], "n");
}

// The expected error is the parse error, or, when parsing succeeds, the error from choose_package.
// Cases whose error names a key are written with placeholders and expanded by keyed, like the
// body.
TEST(Manifest, ReportsTheReaderOrTheLookupError) {
  // The no-platform message is computed rather than written out because it lists this build's
  // target keys. An empty platforms map with an older version gets the same message, so the
  // version does not stop the lookup.
  const std::string none = no_platform_message();
  struct Case {
    const char* name;
    std::string body;
    std::string error;
  } cases[] = {
      {"empty body", "", "EOF while parsing a value at line 1 column 0"},
      {"not an object", "[1]", "invalid type: sequence, expected the update manifest map"},
      {"no version", R"({"url":"https://h/a","signature":"s"})", "missing field `version`"},
      {"version not semantic", R"({"version":"1.2","url":"https://h/a","signature":"s"})",
       "invalid value for `version`: \"1.2\" is not a semantic version"},
      {"version a number", R"({"version":3,"url":"https://h/a","signature":"s"})",
       "invalid type for `version`: number `3`, expected a semantic version string"},
      {"bad pub_date", R"({"version":"0.3.0","pub_date":"yesterday","url":"https://h/a","signature":"s"})",
       "invalid value for `pub_date`: the year is not a number"},
      {"relative url", R"({"version":"0.3.0","url":"a.tgz","signature":"s"})",
       "invalid value for `url`: Bad scheme"},  // libcurl's text for a URL without a scheme
      {"flat without url", R"({"version":"0.3.0","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {"flat without either", R"({"version":"0.3.0"})", "the `url` field was not set on the updater response"},
      {"flat without signature", R"({"version":"0.3.0","url":"https://h/a"})",
       "the `signature` field was not set on the updater response"},
      {"neither target key",
       R"({"version":"0.3.0","platforms":{"windows-x86_64":{"url":"https://h/a","signature":"s"}}})", none},
      {"neither key, older version", R"({"version":"0.1.0","platforms":{}})", none},
      {"entry without signature", R"({"version":"0.3.0","platforms":{"@PLAIN@":{"url":"https://h/a"}}})",
       "missing field `signature` in `platforms.@PLAIN@`"},
      {"platforms not a map", R"({"version":"0.3.0","platforms":[]})",
       "invalid type for `platforms`: sequence, expected a map"},
      // Found by fuzzing: a number beyond a double ended the whole process.
      {"number beyond a double", "88E002900", "number out of range at line 1 column 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto manifest = parse_manifest(keyed(c.body));
    // A manifest that both parses and yields a package fails the ASSERT below, so every case must
    // fail at one of the two steps.
    std::string error = manifest.ok() ? "" : manifest.error();
    if (manifest.ok()) {
      auto choice = choose_package(manifest.value());
      ASSERT_FALSE(choice.ok());
      error = choice.error();
    }
    // The expected text is expanded too, for the cases that name "@PLAIN@" in their error.
    EXPECT_EQ(error, keyed(c.error));
  }
}

// The keys appear in the message with the app key before the plain key, the same order in which
// the first test shows choose_package preferring them.
TEST(Manifest, ListsBothTargetKeysInOrder) {
  EXPECT_EQ(no_platform_message(),
            keyed("None of the fallback platforms `[\"@APP@\", \"@PLAIN@\"]` were found in the response "
                  "`platforms` object"));
}

// An empty expected error means the text must be accepted. The cases cover the leap-year rule,
// including the years 1900 and 2000, a leap second with a fraction and an offset, a lower-case t
// and z, and the position reported for each structural fault.
TEST(Rfc3339, AcceptsValidDateTimesAndNamesTheFault) {
  struct Case {
    const char* text;
    const char* error;  // empty: valid
  } cases[] = {
      {"2024-05-01T12:00:00Z", ""},
      {"2024-05-01t12:00:00z", ""},
      {"2024-02-29T23:59:60.123456+05:30", ""},
      {"2000-02-29T00:00:00-00:00", ""},
      {"2023-02-29T00:00:00Z", "the day is out of range"},
      {"1900-02-29T00:00:00Z", "the day is out of range"},
      {"2024-04-31T00:00:00Z", "the day is out of range"},
      {"2024-13-01T00:00:00Z", "the month is out of range"},
      {"2024-05-01 12:00:00Z", "expected 'T' at position 10"},
      {"2024-05-01T24:00:00Z", "the hour is out of range"},
      {"2024-05-01T12:00:00", "expected a time zone offset at position 19"},
      {"2024-05-01T12:00:00.Z", "the fraction of a second is missing"},
      {"2024-05-01T12:00:00+0100", "expected ':' at position 22"},
      {"2024-05-01T12:00:00Zjunk", "trailing input at position 20"},
      {"2024-05-01", "expected 'T' at position 10"},
      {"24-05-01T12:00:00Z", "the year is not a number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto result = check_rfc3339(c.text);
    // Comparing against "" puts the accept and reject outcomes into a single equality check.
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
  }
}

}  // namespace
}  // namespace host::updater
