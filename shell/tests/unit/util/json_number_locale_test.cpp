// Numbers read the same in every locale: the program's threads read JSON while GTK may have set
// the locale from the user's environment, and a decimal point other than '.' must change nothing.
// Pashto's is U+066B, two bytes in UTF-8, which a reader that swaps '.' for the locale's point
// byte for byte gets wrong.

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <optional>
#include <string>

#include "support/temp_folder.hpp"
#include "util/json.hpp"

namespace {

using util::Json;

constexpr const char* kWidePoint = "ps_AF.UTF-8";
constexpr const char* kCommaPoint = "de_DE.UTF-8";

class JsonNumberLocaleTest : public testing::Test {
 protected:
  void SetUp() override { saved_ = std::setlocale(LC_NUMERIC, nullptr); }
  void TearDown() override {
    std::setlocale(LC_NUMERIC, saved_.c_str());
    unsetenv("LOCPATH");
  }

  // Sets LC_NUMERIC to a locale whose decimal point is not '.' and returns its name. Debian's
  // locales package carries the sources of locales it has not compiled, so a missing Pashto
  // locale is compiled into the test's own folder.
  std::optional<std::string> set_foreign_point() {
    if (std::setlocale(LC_NUMERIC, kWidePoint)) return kWidePoint;
    std::string target = (folder_.path() / kWidePoint).string();
    std::string command = "localedef -i ps_AF -f UTF-8 '" + target + "' >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) {
      setenv("LOCPATH", folder_.path().c_str(), 1);
      if (std::setlocale(LC_NUMERIC, kWidePoint)) return kWidePoint;
    }
    // A one-byte point is what a byte swap handles, so this checks less, but still checks.
    if (std::setlocale(LC_NUMERIC, kCommaPoint)) return kCommaPoint;
    return std::nullopt;
  }

 private:
  std::string saved_;
  test_support::TempFolder folder_;
};

TEST_F(JsonNumberLocaleTest, ReadsNumbersAsInTheCLocale) {
  auto locale = set_foreign_point();
  if (!locale) GTEST_SKIP() << "neither " << kWidePoint << " (nor localedef and its source) nor " << kCommaPoint;
  ASSERT_STRNE(std::localeconv()->decimal_point, ".") << *locale;

  struct Case {
    std::string text;
    Json expected;
  };
  for (const auto& c : {Case{"1.5", Json(1.5)}, Case{"3.75e2", Json(375.0)}, Case{"-0.25", Json(-0.25)},
                        Case{"1E-2", Json(0.01)}, Case{"18446744073709551616", Json(18446744073709551616.0)},
                        Case{R"({"a":[2.5,1e-400]})", Json{{"a", {2.5, 0.0}}}}}) {
    auto parsed = util::parse_json(c.text);
    ASSERT_TRUE(parsed) << c.text << " in " << *locale << ": " << parsed.error();
    EXPECT_EQ(parsed.value(), c.expected) << c.text << " in " << *locale;
  }
  EXPECT_EQ(util::parse_json("1e400").error(), "number out of range at line 1 column 5") << *locale;
}

}  // namespace
