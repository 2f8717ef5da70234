/*
 * Tests extract_package and strip_first_component. extract_package unpacks a gzip-compressed tar
 * package into a target folder. strip_first_component maps each entry path to its place below the
 * package's top folder. ExtractTest gives each test a work folder holding the target and, beside
 * it, a victim file. After every extraction, whether it succeeds or is refused,
 * expect_nothing_outside checks that the victim is unchanged and that nothing new appeared in the
 * work folder. Packages are built in memory with make_tar_gz from TarEntry rows, and refusals are
 * recognised by a phrase in the error text.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/updater/archive_extract.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"
#include "unit/updater/test_archive.hpp"

namespace host::updater {
namespace {

namespace fs = std::filesystem;
using updater_test::make_tar_gz;
using updater_test::read_file;
using updater_test::TarEntry;

// A work folder holding the extraction target and, beside it, a file that must never change.
class ExtractTest : public ::testing::Test {
 protected:
  // Each test gets a fresh TempFolder, and the target folder already exists and is empty when
  // extract_package is called.
  void SetUp() override {
    work = folder.path();
    target = work / "out";
    fs::create_directory(target);
    std::ofstream(work / "victim") << "original";
  }

  // Nothing of the work folder but the target and the victim, and the victim unchanged.
  void expect_nothing_outside() {
    EXPECT_EQ(read_file(work / "victim"), "original");
    // Any entry other than the target and the victim fails here, for example a file written
    // through an absolute or climbing path.
    for (const auto& entry : fs::directory_iterator(work))
      EXPECT_TRUE(entry.path() == target || entry.path() == work / "victim") << entry.path();
  }

  test_support::TempFolder folder;
  fs::path work, target;
};

// The top folder X.app is dropped, so Contents lands directly in the target. The entries cover a
// set-user-id file, relative links inside the package, a hard link to an earlier file, and a path
// with a '.' component.
TEST_F(ExtractTest, UnpacksTheTopFolderContentsWithModesAndInnerLinks) {
  auto archive = make_tar_gz({
      {TarEntry::Dir, "X.app/", "", 0755},
      {TarEntry::Dir, "X.app/Contents/", "", 0755},
      {TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", "#!/bin/sh\n", 04755},
      {TarEntry::File, "X.app/Contents/Info.plist", "<plist/>", 0644},
      {TarEntry::Symlink, "X.app/Contents/Current", "MacOS"},
      {TarEntry::Symlink, "X.app/Contents/MacOS/plist", "../Info.plist"},
      {TarEntry::Hardlink, "X.app/Contents/MacOS/again", "X.app/Contents/Info.plist"},
      {TarEntry::File, "X.app/./Contents/Resources/a.txt", "a", 0600},
  });
  auto result = extract_package(archive, target);
  ASSERT_TRUE(result.ok()) << result.error();

  EXPECT_EQ(read_file(target / "Contents/MacOS/corvella-quillet"), "#!/bin/sh\n");
  struct stat info {};
  ASSERT_EQ(stat((target / "Contents/MacOS/corvella-quillet").c_str(), &info), 0);
  // Execute permission from mode 04755 is kept, but the set-user-id bit is not.
  EXPECT_TRUE(info.st_mode & S_IXUSR);
  EXPECT_FALSE(info.st_mode & S_ISUID) << "set-id bits must not come from a package";
  // plist is a link through '..' to Info.plist, and reading it through the link must give that
  // file's contents.
  EXPECT_EQ(read_file(target / "Contents/MacOS/plist"), "<plist/>");
  EXPECT_EQ(read_file(target / "Contents/MacOS/again"), "<plist/>");
  EXPECT_EQ(fs::read_symlink(target / "Contents/Current"), "MacOS");
  EXPECT_EQ(read_file(target / "Contents/Resources/a.txt"), "a");
  // No X.app folder appears inside the target, which shows that the top component was stripped.
  EXPECT_FALSE(fs::exists(target / "X.app"));
  expect_nothing_outside();
}

// A write that fails is only a warning to the archive library: taken as success, a full disk
// would leave a program cut short in the new bundle.
TEST_F(ExtractTest, AFullDiskFailsWithTheSystemsText) {
  // Switching user and mounting a file system both need root, so without root the test is skipped.
  if (!test_support::can_become_unprivileged()) GTEST_SKIP() << "mounting a small file system needs root";
  // One mebibyte of file data cannot fit in the 64 KiB file system that is mounted over the
  // target.
  auto archive = make_tar_gz({{TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", std::string(1 << 20, 'x')}});
  // Others get search permission on the work folder, so the ordinary user can reach the target
  // inside it.
  fs::permissions(work, fs::perms::others_exec, fs::perm_options::add);
  // The first callable runs the extraction and returns "unpacked" or the error text; the second
  // mounts a small tmpfs over the target.
  std::string outcome = test_support::run_unprivileged(
      [&] {
        auto unpacked = extract_package(archive, target);
        return unpacked.ok() ? "unpacked" : unpacked.error();
      },
      [&] { test_support::mount_private_tmpfs(target, "mode=1777,size=64k"); });
  // The error ends with the system's text for ENOSPC, which shows the failed write is reported and
  // not taken as success.
  EXPECT_TRUE(outcome.ends_with(": No space left on device (os error 28)")) << outcome;
}

// Each row is a package and a phrase its error must contain. The target is recreated for each row,
// so a partial extraction from an earlier row cannot affect the next. Links are judged together:
// two links that are each harmless alone may combine into a way out, and a hard link may not pass
// through a symlink even when its end lies inside.
TEST_F(ExtractTest, RefusesEntriesThatReachOutside) {
  const std::string out_link = "a link that leads outside";
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    std::string reason;
  } cases[] = {
      {"dot-dot path", {{TarEntry::File, "X.app/../../victim", "evil"}}, "climbs out"},
      {"dot-dot first component", {{TarEntry::File, "../victim", "evil"}}, "climbs out"},
      {"absolute path", {{TarEntry::File, "/tmp/quillet-absolute-entry", "evil"}}, "absolute path"},
      {"absolute symlink", {{TarEntry::Symlink, "X.app/l", "/etc"}}, out_link},
      {"symlink climbing out", {{TarEntry::Symlink, "X.app/Contents/l", "../../victim"}}, out_link},
      {"write through a symlink",
       {{TarEntry::Symlink, "X.app/l", "../.."}, {TarEntry::File, "X.app/l/victim", "evil"}},
       out_link},
      {"links that only combine into a way out",
       {{TarEntry::Symlink, "X.app/d1/d2/a", "../b/../.."}, {TarEntry::Symlink, "X.app/d1/b", ".."}},
       out_link},
      {"hard link out", {{TarEntry::Hardlink, "X.app/h", "X.app/../../victim"}}, "climbs out"},
      {"hard link through a symlink",
       {{TarEntry::Symlink, "X.app/up", "."},
        {TarEntry::File, "X.app/f", "f"},
        {TarEntry::Hardlink, "X.app/h", "X.app/up/f"}},
       "is not a file inside the package"},
      {"named pipe", {{TarEntry::Fifo, "X.app/pipe", ""}}, "unsupported kind"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(target);
    fs::create_directory(target);
    auto result = extract_package(make_tar_gz(c.entries), target);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().find(c.reason), std::string::npos) << result.error();
    expect_nothing_outside();
  }
  // The absolute entry was not written to its real location either.
  EXPECT_FALSE(fs::exists("/tmp/quillet-absolute-entry"));
}

// A package cut in half and bytes that are not an archive at all must both fail, whatever the
// error text.
TEST_F(ExtractTest, ReportsADamagedArchive) {
  auto archive = make_tar_gz({{TarEntry::File, "X.app/a", std::string(4096, 'a')}});
  archive.resize(archive.size() / 2);
  EXPECT_FALSE(extract_package(archive, target).ok());
  const std::vector<std::uint8_t> not_an_archive = {'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(extract_package(not_an_archive, target).ok());
}

// Stripped paths are normalised: repeated slashes and '.' are dropped, and so is a trailing slash.
// A leading './' does not count as the top folder, so './X.app/a' keeps X.app. The top folder
// alone maps to an empty path, and any '..' or absolute path is refused.
TEST(StripFirstComponent, DropsTheTopFolderOnly) {
  struct Case {
    const char* path;
    const char* stripped;  // "" for the top folder itself; nullptr for a refusal
  } cases[] = {
      {"X.app/Contents/Info.plist", "Contents/Info.plist"},
      {"X.app//Contents/./MacOS/", "Contents/MacOS"},
      {"./X.app/a", "X.app/a"},
      {"X.app/", ""},
      {"X.app", ""},
      {"X.app/a/../b", nullptr},
      {"/X.app/a", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto result = strip_first_component(c.path);
    if (!c.stripped) {
      EXPECT_FALSE(result.ok());
      continue;
    }
    ASSERT_TRUE(result.ok()) << result.error();
    // For the top folder the result may hold no path; value_or turns that into an empty path, so
    // both forms match "".
    EXPECT_EQ(result.value().value_or(fs::path()).string(), c.stripped);
  }
}

}  // namespace
}  // namespace host::updater
