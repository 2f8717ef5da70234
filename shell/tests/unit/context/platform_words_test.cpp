/*
 * Checks the names used to pick update entries and the sidecar program for each supported system
 * and processor: two update keys, one with an -app suffix and one without, plus a target name. The
 * second test checks the constants fixed for the machine the tests were built for.
 */
#include "context/platform_words.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace context {
namespace {

// Each row pairs an Os and an Arch with the expected keys and target. SCOPED_TRACE labels a
// failure with the target name.
TEST(PlatformWords, EachPlatformHasItsUpdateKeysAndSidecarTarget) {
  struct Case {
    Os os;
    Arch arch;
    std::array<std::string, 2> keys;
    std::string sidecar_target;
  } cases[] = {
      {Os::Linux, Arch::X86_64, {"linux-x86_64-app", "linux-x86_64"}, "x86_64-unknown-linux-gnu"},
      {Os::Linux, Arch::Aarch64, {"linux-aarch64-app", "linux-aarch64"}, "aarch64-unknown-linux-gnu"},
      {Os::MacOs, Arch::X86_64, {"darwin-x86_64-app", "darwin-x86_64"}, "x86_64-apple-darwin"},
      {Os::MacOs, Arch::Aarch64, {"darwin-aarch64-app", "darwin-aarch64"}, "aarch64-apple-darwin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sidecar_target);
    EXPECT_EQ(update_target_keys(c.os, c.arch), c.keys);
    EXPECT_EQ(sidecar_target(c.os, c.arch), c.sidecar_target);
  }
}

// On Linux x86_64 and aarch64 the constants are compared with literal text. On other builds only
// their agreement with the two functions is checked, with the file name being sidecar- followed by
// the target.
TEST(PlatformWords, TheBuildUsesTheRowOfTheMachineItWasBuiltFor) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(kUpdateTargetKeys, (std::array<std::string, 2>{"linux-x86_64-app", "linux-x86_64"}));
  EXPECT_EQ(kSidecarFileName, "sidecar-x86_64-unknown-linux-gnu");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(kUpdateTargetKeys, (std::array<std::string, 2>{"linux-aarch64-app", "linux-aarch64"}));
  EXPECT_EQ(kSidecarFileName, "sidecar-aarch64-unknown-linux-gnu");
#else
  EXPECT_EQ(kUpdateTargetKeys, update_target_keys(kBuildOs, kBuildArch));
  EXPECT_EQ(kSidecarFileName, "sidecar-" + sidecar_target(kBuildOs, kBuildArch));
#endif
}

}  // namespace
}  // namespace context
