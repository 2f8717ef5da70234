/*
 * Tests install_package, which unpacks a package and puts it in the place of an installed bundle.
 * It keeps the old bundle as a PreviousBundle until that is discarded, dropped or put back.
 * InstallOps carries the rename and run_admin_script steps, and tests wrap or replace them to fail
 * chosen moves and to count calls. InstallTest points TMPDIR at a private folder so that leftover
 * temporary folders can be detected. UnprivilegedInstallTest repeats installs as an ordinary user
 * with restricted folders. The AdminCommand tests check the quoting of the administrator command,
 * both as text and when a real shell runs it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>

#include "host/updater/admin_command.hpp"
#include "host/updater/bundle_install.hpp"
#include "support/temp_folder.hpp"
#include "support/unprivileged.hpp"
#include "unit/updater/test_archive.hpp"

namespace host::updater {
namespace {

namespace fs = std::filesystem;
using updater_test::make_tar_gz;
using updater_test::read_file;
using updater_test::TarEntry;

// An installed bundle "X.app" whose executable reads "old", and a private temporary folder
// (TMPDIR) in which the install's own folders must not outlive it.
class InstallTest : public ::testing::Test {
 protected:
  // The bundle sits in an apps folder of its own, so anything the install leaves beside it shows
  // up in expect_no_leftovers.
  void SetUp() override {
    work = folder.path();
    bundle = work / "apps" / "X.app";
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/corvella-quillet") << "old";
    temp = work / "tmp";
    fs::create_directory(temp);
    // Whether TMPDIR was set at all is recorded along with its value, so TearDown can unset it
    // instead of setting it to empty.
    const char* previous = getenv("TMPDIR");
    saved_tmpdir = previous ? previous : "";
    had_tmpdir = previous != nullptr;
    // The tests expect the install to make its temporary folders, and the kept old bundle, under
    // TMPDIR, which here is the private temp folder.
    setenv("TMPDIR", temp.c_str(), 1);
  }
  void TearDown() override {
    if (had_tmpdir)
      setenv("TMPDIR", saved_tmpdir.c_str(), 1);
    else
      unsetenv("TMPDIR");
  }

  // The new package differs from the old bundle both in the executable's text and by an added
  // Info.plist, so either check tells old from new.
  std::vector<std::uint8_t> new_package() const {
    return make_tar_gz({{TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", "new", 0755},
                        {TarEntry::File, "X.app/Contents/Info.plist", "<plist/>"}});
  }
  void expect_old_bundle() {
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvella-quillet"), "old");
    EXPECT_FALSE(fs::exists(bundle / "Contents/Info.plist"));
  }
  // The temporary folder must be empty, and the bundle must be the only entry in its parent
  // folder.
  void expect_no_leftovers() {
    EXPECT_TRUE(fs::is_empty(temp)) << "temporary folders left behind";
    for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
      EXPECT_EQ(entry.path(), bundle) << "left beside the bundle";
  }

  test_support::TempFolder folder;
  fs::path work, bundle, temp;
  std::string saved_tmpdir;
  bool had_tmpdir = false;
};

TEST_F(InstallTest, ReplacesTheBundleAndRenewsItsTime) {
  // The bundle's time is set two days back first, so a later time afterwards shows that the
  // installed bundle got a fresh time.
  fs::last_write_time(bundle, fs::file_time_type::clock::now() - std::chrono::hours(48));
  auto before = fs::last_write_time(bundle);
  {
    // The result lives only inside this block, so the kept old bundle it holds is dropped before
    // expect_no_leftovers runs.
    auto result = install_package(new_package(), bundle);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvella-quillet"), "new");
    EXPECT_EQ(read_file(bundle / "Contents/Info.plist"), "<plist/>");
    EXPECT_GT(fs::last_write_time(bundle), before);
  }
  expect_no_leftovers();
}

// The old bundle is kept until the new program is known to start, then deleted or put back.
TEST_F(InstallTest, KeepsThePreviousBundleUntilItIsDiscardedOrPutBack) {
  // Each row settles the previous bundle in one way and names what the executable reads
  // afterwards. Discarding it or simply dropping it leaves the new bundle, while putting it back
  // restores the old one. Every way must leave nothing behind.
  struct Case {
    const char* name;
    std::function<void(PreviousBundle&)> settle;
    const char* in_place;
  } cases[] = {
      {"discarded", [](PreviousBundle& previous) { previous.discard(); }, "new"},
      {"dropped", [](PreviousBundle&) {}, "new"},
      {"put back",
       [](PreviousBundle& previous) {
         auto back = previous.put_back();
         EXPECT_TRUE(back.ok()) << back.error();
       },
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/corvella-quillet") << "old";
    {
      auto result = install_package(new_package(), bundle);
      ASSERT_TRUE(result.ok()) << result.error();
      // Until it is settled, the old bundle is held in the temporary folder.
      ASSERT_FALSE(fs::is_empty(temp)) << "the old bundle was not kept";
      // result.value() is the PreviousBundle. It goes out of scope right after this call, so the
      // "dropped" row tests the cleanup that happens when the object is destroyed.
      c.settle(result.value());
    }
    EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvella-quillet"), c.in_place);
    EXPECT_EQ(fs::exists(bundle / "Contents/Info.plist"), std::string(c.in_place) == "new");
    expect_no_leftovers();
  }
}

// put_back first moves the new bundle out of the bundle path, then moves the old one back. Each
// row fails one of those two moves with EIO and expects the error to say where the old bundle was
// kept.
TEST_F(InstallTest, APutBackThatFailsKeepsThePreviousBundleAndSaysWhere) {
  struct Case {
    const char* name;
    bool withdrawing_fails;  // else moving the old one back fails
    const char* error_start;
    const char* in_place;  // at the bundle's path afterwards; empty: nothing
  } cases[] = {
      {"the new bundle cannot be moved out", true, "Input/output error (os error 5); the previous version was kept at ",
       "new"},
      {"the old bundle cannot be moved back", false,
       "Input/output error (os error 5); the previous version could not be put back and was kept at ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents/MacOS");
    std::ofstream(bundle / "Contents/MacOS/corvella-quillet") << "old";
    // Rename failures are only switched on after install_package returns, so the install itself
    // succeeds normally.
    bool installed = false;
    InstallOps ops = default_install_ops();
    auto real_rename = ops.rename;
    ops.rename = [&](const fs::path& from, const fs::path& to) {
      // Failing a move away from the bundle path breaks the withdrawal of the new bundle; failing
      // a move onto it breaks the return of the old one.
      if (installed && (c.withdrawing_fails ? from == bundle : to == bundle)) return EIO;
      return real_rename(from, to);
    };
    auto result = install_package(new_package(), bundle, ops);
    ASSERT_TRUE(result.ok()) << result.error();
    installed = true;
    auto back = result.value().put_back();
    ASSERT_FALSE(back.ok());
    ASSERT_TRUE(back.error().starts_with(c.error_start)) << back.error();
    // The kept path is everything after " kept at ", a phrase of nine characters that is skipped.
    fs::path kept = back.error().substr(back.error().find(" kept at ") + 9);
    // Discarding after a failed put_back must leave the kept copy in place, which the next line
    // checks.
    result.value().discard();  // must not delete the only copy
    EXPECT_EQ(read_file(kept / "Contents/MacOS/corvella-quillet"), "old");
    // An empty in_place means the new bundle had already been moved out when the old one failed to
    // come back, so nothing is at the bundle path.
    if (*c.in_place)
      EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvella-quillet"), c.in_place);
    else
      EXPECT_FALSE(fs::exists(bundle));
    // The test removes the kept copy's folder itself, so the next row and the fixture start clean.
    fs::remove_all(kept.parent_path());
  }
}

// A truncated package, a path that climbs out and back in through '..', and a link aimed at the
// installed bundle's own Contents must all fail without touching the bundle.
TEST_F(InstallTest, ADamagedOrHostilePackageLeavesTheBundleAlone) {
  auto truncated = new_package();
  truncated.resize(truncated.size() / 2);
  auto climbing = make_tar_gz({{TarEntry::File, "X.app/../X.app/Contents/MacOS/corvella-quillet", "evil"}});
  auto linking = make_tar_gz({{TarEntry::Symlink, "X.app/Contents", "../../apps/X.app/Contents"}});
  for (const auto* package : {&truncated, &climbing, &linking}) {
    EXPECT_FALSE(install_package(*package, bundle).ok());
    expect_old_bundle();
    expect_no_leftovers();
  }
}

TEST_F(InstallTest, PutsTheOldBundleBackWhenTheNewOneCannotTakeItsPlace) {
  InstallOps ops = default_install_ops();
  auto real_rename = ops.rename;
  int calls = 0;
  ops.rename = [&](const fs::path& from, const fs::path& to) {
    ++calls;
    // Only the move of the extracted bundle, recognised by its temporary name prefix, onto the
    // bundle path fails.
    if (to == bundle && from.filename().string().starts_with(".quillet-update-new-")) return ENOSPC;
    return real_rename(from, to);
  };
  auto result = install_package(new_package(), bundle, ops);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "No space left on device (os error 28)");
  // Three renames are expected: moving the old bundle aside, the refused placement, and moving the
  // old bundle back.
  EXPECT_EQ(calls, 3) << "move aside, failed placement, move back";
  expect_old_bundle();
  expect_no_leftovers();
}

TEST_F(InstallTest, KeepsTheOnlyCopyWhenItCannotBeMovedBack) {
  InstallOps ops = default_install_ops();
  auto real_rename = ops.rename;
  // Every rename except moving the bundle aside fails, so neither placing the new bundle nor
  // returning the old one works, and the error must say where the old one was kept.
  ops.rename = [&](const fs::path& from, const fs::path& to) { return from == bundle ? real_rename(from, to) : EIO; };
  auto result = install_package(new_package(), bundle, ops);
  ASSERT_FALSE(result.ok());
  auto kept_at = result.error().find("kept at ");
  ASSERT_NE(kept_at, std::string::npos) << result.error();
  // "kept at " has eight characters, which are skipped to get the path.
  fs::path kept = result.error().substr(kept_at + 8);
  EXPECT_EQ(read_file(kept / "Contents/MacOS/corvella-quillet"), "old");
}

// Moving the bundle aside fails with a different errno in each row. Only EACCES and EPERM lead to
// run_admin_script, called once, with a script that removes the bundle and moves the extracted one
// in. A failed script gives kMoveFailed, and EXDEV comes back as the system's text.
TEST_F(InstallTest, FallsBackToTheAdministratorScriptOnlyWhenPermissionIsDenied) {
  struct Case {
    int move_aside_error;
    bool script_succeeds;
    std::string error;  // empty: installed
  } cases[] = {
      {EACCES, false, std::string(kMoveFailed)},
      {EPERM, false, std::string(kMoveFailed)},
      {EXDEV, false, "Invalid cross-device link (os error 18)"},
      {EACCES, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.move_aside_error);
    InstallOps ops = default_install_ops();
    std::vector<std::string> scripts;
    // Every other rename reports success without moving anything, and the stub script runs
    // nothing, so the old bundle stays in place even in the row that reports success.
    ops.rename = [&](const fs::path& from, const fs::path&) { return from == bundle ? c.move_aside_error : 0; };
    ops.run_admin_script = [&](const std::string& script) {
      scripts.push_back(script);
      return c.script_succeeds;
    };
    auto result = install_package(new_package(), bundle, ops);
    EXPECT_EQ(result.ok() ? "" : result.error(), c.error);
    bool permission = c.move_aside_error == EACCES || c.move_aside_error == EPERM;
    ASSERT_EQ(scripts.size(), permission ? 1u : 0u);
    if (permission) {
      EXPECT_TRUE(scripts[0].starts_with("do shell script \"rm -rf '" + bundle.string() + "' && mv -f '"));
      EXPECT_TRUE(scripts[0].ends_with("' '" + bundle.string() + "'\" with administrator privileges"));
    }
    expect_old_bundle();  // nothing really ran
    expect_no_leftovers();
  }
}

// The install as an ordinary user ("nobody"), who meets what root never does: folders without
// write or read permission, and places where they may not write.
struct UnprivilegedCase {
  const char* name;
  bool user_owns_the_bundle_folder;  // else root's, as in a system-wide folder of applications
  bool old_bundle_read_only;         // its Contents folder, as a previous package may have left it
  std::vector<TarEntry> package;
  bool temp_on_another_file_system;
  std::string error;  // empty: installed
};

// Lets gtest print a case by its name instead of its raw bytes.
void PrintTo(const UnprivilegedCase& c, std::ostream* out) { *out << c.name; }

// A package whose Resources folder and the file inside it are read-only, even for their owner.
const std::vector<TarEntry> kReadOnlyFolderPackage = {
    {TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", "new", 0755},
    {TarEntry::Dir, "X.app/Contents/Resources/", "", 0555},
    {TarEntry::File, "X.app/Contents/Resources/icon.png", "png", 0444},
};

class UnprivilegedInstallTest : public InstallTest, public ::testing::WithParamInterface<UnprivilegedCase> {
 protected:
  // The base SetUp runs first, and the skip comes after it, so TearDown still restores TMPDIR.
  void SetUp() override {
    InstallTest::SetUp();
    if (!test_support::can_become_unprivileged()) GTEST_SKIP() << "changing to an ordinary user needs root";
    // Others may read and search the work folder, so the ordinary user can reach the bundle and
    // the temporary folder; the temporary folder is then handed to that user.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    test_support::give_to_unprivileged(temp);
  }

  // The install's error ("" when installed), then a line for everything it left behind, as the
  // user sees it (a file system mounted for the install is gone afterwards).
  std::string install_unprivileged(const std::vector<std::uint8_t>& package, bool temp_on_another_file_system) {
    // Mounting a private tmpfs on the temporary folder puts it on a different file system from the
    // bundle.
    auto mount = [this] { test_support::mount_private_tmpfs(temp); };
    return test_support::run_unprivileged(
        [&] {
          std::string out;
          {
            // Dropped at once: the old bundle goes with it.
            auto result = install_package(package, bundle);
            out = result.ok() ? "" : result.error();
          }
          // Each leftover becomes a line of the returned text, so any unexpected file shows up in
          // the comparison.
          for (const auto& entry : fs::directory_iterator(temp))
            out += "\nleft in the temporary folder: " + entry.path().filename().string();
          for (const auto& entry : fs::directory_iterator(bundle.parent_path()))
            if (entry.path() != bundle) out += "\nleft beside the bundle: " + entry.path().filename().string();
          return out;
        },
        temp_on_another_file_system ? std::function<void()>(mount) : std::function<void()>());
  }
};

TEST_P(UnprivilegedInstallTest, LeavesNothingBehindAndTheBundleWholeOrNew) {
  const UnprivilegedCase& c = GetParam();
  // Handing the bundle's parent to the user lets them write beside the bundle; otherwise the
  // folder stays root's.
  if (c.user_owns_the_bundle_folder) test_support::give_to_unprivileged(bundle.parent_path());
  if (c.old_bundle_read_only) fs::permissions(bundle / "Contents", fs::perms::owner_read | fs::perms::owner_exec);

  // The error text, together with the lines for leftovers, must equal the expected error exactly,
  // so any leftover fails the test.
  EXPECT_EQ(install_unprivileged(make_tar_gz(c.package), c.temp_on_another_file_system), c.error);
  // The install either fully succeeds or leaves the old executable in place.
  EXPECT_EQ(read_file(bundle / "Contents/MacOS/corvella-quillet"), c.error.empty() ? "new" : "old");
}

// In short: a read-only old Contents still installs, and so does a package with a read-only folder
// across file systems. A package folder the user cannot read fails with the EACCES text. Without
// the right to write beside the bundle, the move fails with kMoveFailed on either file system.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnprivilegedInstallTest,
    ::testing::Values(UnprivilegedCase{"old bundle with a read-only folder",
                                       true,
                                       true,
                                       {{TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", "new", 0755}},
                                       false,
                                       ""},
                      UnprivilegedCase{"package with a read-only folder, temporary folder on another file system", true,
                                       false, kReadOnlyFolderPackage, true, ""},
                      UnprivilegedCase{"package with a folder the user cannot read",
                                       true,
                                       false,
                                       {{TarEntry::File, "X.app/Contents/MacOS/corvella-quillet", "new", 0755},
                                        {TarEntry::Dir, "X.app/Contents/Hidden/", "", 0300},
                                        {TarEntry::File, "X.app/Contents/Hidden/a.txt", "a", 0644}},
                                       false,
                                       "Permission denied (os error 13)"},
                      UnprivilegedCase{"no right to write beside the bundle, temporary folder on its file system",
                                       false, false, kReadOnlyFolderPackage, false, std::string(kMoveFailed)},
                      UnprivilegedCase{"no right to write beside the bundle, temporary folder on another file system",
                                       false, false, kReadOnlyFolderPackage, true, std::string(kMoveFailed)}),
    [](const auto& info) {
      std::string name;
      // Test names may only hold letters, digits and underscores, so every other character becomes
      // '_'.
      for (char ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// replace_bundle_command wraps each path in single quotes and writes an inner quote as '\'', so
// $(), backticks, double quotes, backslashes and newlines reach the shell as plain text.
// admin_script places that command in a double-quoted string, escaping backslash, double quote and
// newline.
TEST(AdminCommand, QuotesEveryPathLiterallyAndEscapesTheScript) {
  struct Case {
    const char* bundle;
    const char* extracted;
    const char* command;
    const char* script;
  } cases[] = {
      {"/Applications/Corvella Quillet.app", "/tmp/x",
       "rm -rf '/Applications/Corvella Quillet.app' && mv -f '/tmp/x' '/Applications/Corvella Quillet.app'",
       R"(do shell script "rm -rf '/Applications/Corvella Quillet.app' && mv -f '/tmp/x' '/Applications/Corvella Quillet.app'" with administrator privileges)"},
      {"/A/it's.app", "/t/$(id)`x`", R"(rm -rf '/A/it'\''s.app' && mv -f '/t/$(id)`x`' '/A/it'\''s.app')",
       R"(do shell script "rm -rf '/A/it'\\''s.app' && mv -f '/t/$(id)`x`' '/A/it'\\''s.app'" with administrator privileges)"},
      {"/A/\"q\"\\.app", "/t/a\nb", "rm -rf '/A/\"q\"\\.app' && mv -f '/t/a\nb' '/A/\"q\"\\.app'",
       R"(do shell script "rm -rf '/A/\"q\"\\.app' && mv -f '/t/a\nb' '/A/\"q\"\\.app'" with administrator privileges)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bundle);
    EXPECT_EQ(replace_bundle_command(c.bundle, c.extracted), c.command);
    EXPECT_EQ(admin_script(c.bundle, c.extracted), c.script);
  }
}

}  // namespace
}  // namespace host::updater

namespace host::updater {
namespace {

// The command as a shell really reads it: odd names reach rm and mv unchanged.
TEST(AdminCommand, RunsAsIntendedInARealShell) {
  test_support::TempFolder folder;
  const fs::path& work = folder.path();
  fs::path bundle = work / "it's $(touch pwned) `x` \"q\".app";
  fs::path extracted = work / "new;\nrm -rf ~";
  fs::create_directories(bundle);
  std::ofstream(bundle / "old") << "old";
  fs::create_directories(extracted);
  std::ofstream(extracted / "new") << "new";
  // Running from inside the work folder means any file that part of a name created as a command
  // would appear there.
  std::string command = "cd '" + work.string() + "' && " + replace_bundle_command(bundle, extracted);
  // shell_quote quotes the whole command once more, so /bin/sh -c receives it as a single
  // argument.
  ASSERT_EQ(std::system(("/bin/sh -c " + shell_quote(command)).c_str()), 0);
  EXPECT_EQ(read_file(bundle / "new"), "new");
  EXPECT_FALSE(fs::exists(bundle / "old"));
  EXPECT_FALSE(fs::exists(extracted));
  // No part of the odd names was run as a command.
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

}  // namespace
}  // namespace host::updater
