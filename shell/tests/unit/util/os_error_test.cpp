/*
 * Checks that util::os_error_text writes an errno value as its system description followed by "(os
 * error N)", and that util::last_os_error_text does the same for errno as it stands when called;
 * the expected strings hold Linux's errno numbers.
 */
#include "util/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

struct OsErrorCase {
  int number;
  const char* text;
};

class OsErrorTextTest : public testing::TestWithParam<OsErrorCase> {};

TEST_P(OsErrorTextTest, DescriptionThenNumber) { EXPECT_EQ(util::os_error_text(GetParam().number), GetParam().text); }

INSTANTIATE_TEST_SUITE_P(Errors, OsErrorTextTest,
                         testing::Values(OsErrorCase{ECONNREFUSED, "Connection refused (os error 111)"},
                                         OsErrorCase{ENOENT, "No such file or directory (os error 2)"},
                                         OsErrorCase{EACCES, "Permission denied (os error 13)"},
                                         OsErrorCase{ETIMEDOUT, "Connection timed out (os error 110)"}));

TEST(LastOsErrorTextTest, ReadsErrnoAtTheCall) {
  // Set directly before the call, so the expected "32" can only come from errno at that moment.
  errno = EPIPE;
  EXPECT_EQ(util::last_os_error_text(), "Broken pipe (os error 32)");
}

}  // namespace
