// The one strict UTF-8 check used for the settings file, the sidecar's output and second starts.

#include <gtest/gtest.h>

#include "util/utf8.hpp"

namespace {

TEST(Utf8, AcceptsWellFormedAndRejectsEveryMalformedKind) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii", true},
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x96\xA8", true},  // 2-, 3- and 4-byte forms
      {"\x7F", true},
      {"\xEF\xBF\xBF", true},        // U+FFFF
      {"\xF4\x8F\xBF\xBF", true},    // U+10FFFF
      {"\xFF", false},               // never a UTF-8 byte
      {"\x80", false},               // lone continuation
      {"\xC3", false},               // cut off
      {"\xE2\x80", false},           // cut off
      {"\xC0\xAF", false},           // overlong '/'
      {"\xE0\x80\xAF", false},       // overlong
      {"\xF0\x80\x80\xAF", false},   // overlong
      {"\xED\xA0\x80", false},       // surrogate half
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"ok\xC3(", false},            // bad continuation
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(util::is_valid_utf8(text), valid) << testing::PrintToString(text);
}

}  // namespace
