/*
 * Builds one of each kind of path in a temporary folder and checks that host::check_startable
 * accepts only an executable file, reached directly or through a link. For any other path it must
 * report the operating system's error text after a fixed prefix naming the path.
 */
#include "host/bundle/restart.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// What a restart may start: the check that runs before the running application is torn down.
TEST(CheckStartableTest, AcceptsOnlyAnExecutableRegularFile) {
  test_support::TempFolder folder;
  const fs::path& work = folder.path();
  fs::path program = folder.write_script("program", "exit 0\n");
  fs::path plain = work / "plain";
  std::ofstream(plain) << "not a program";
  // The file may be read and written but has no execute bit, so the check must refuse it.
  fs::permissions(plain, fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directory(work / "folder.app");
  // A folder is refused even with every owner bit set, and with the same error as a file that
  // lacks execute rights.
  fs::permissions(work / "folder.app", fs::perms::owner_all);
  fs::create_symlink(program, work / "link");
  fs::create_symlink(work / "gone", work / "dangling");

  struct Case {
    fs::path path;
    std::string problem;  // empty: startable
  } cases[] = {
      {program, ""},
      {work / "link", ""},
      {work / "missing", "No such file or directory (os error 2)"},
      {work / "dangling", "No such file or directory (os error 2)"},
      {plain, "Permission denied (os error 13)"},
      {work / "folder.app", "Permission denied (os error 13)"},
      {plain / "below", "Not a directory (os error 20)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto startable = host::check_startable(c.path);
    if (c.problem.empty()) {
      EXPECT_TRUE(startable.ok()) << startable.error();
    } else {
      // ASSERT keeps error() from being read on a good result; a failure here also ends the whole
      // test and skips the remaining cases.
      ASSERT_FALSE(startable.ok());
      EXPECT_EQ(startable.error(), "the new program " + c.path.string() + " cannot be started: " + c.problem);
    }
  }
}

}  // namespace
