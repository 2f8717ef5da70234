/*
 * Checks how the sidecar is located and started. default_sidecar_plan lists candidate programs,
 * choose_sidecar picks the first one that can be used, and sidecar_environment builds the child's
 * environment strings. data_folder_from and data_folder decide the data folder from XDG_DATA_HOME,
 * HOME and the account record. Most tests are tables of inputs and expected outcomes. The
 * DataFolderTest fixture changes the process environment and restores the saved HOME and
 * XDG_DATA_HOME after each test.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/data_folder.hpp"
#include "app/sidecar/plan.hpp"
#include "app/sidecar/process.hpp"
#include "context/platform_words.hpp"
#include "support/temp_folder.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

using test_support::TempFolder;

// With a resource folder there are three candidates in order: the packaged binary under its
// binaries folder, then the built binary found relative to the source folder, then node from the
// search path running the script. Paths are joined with '..' and not normalised, so the expected
// strings keep '/src/shell/../'.
TEST(DefaultPlanTest, ListsTheThreeCandidatesInOrder) {
  SidecarPlan plan = default_sidecar_plan(fs::path("/Apps/Q/Resources"), "/src/shell");
  ASSERT_EQ(plan.candidates.size(), 3u);
  EXPECT_EQ(plan.candidates[0].program, "/Apps/Q/Resources/binaries/" + context::kSidecarFileName);
  EXPECT_FALSE(plan.candidates[0].from_search_path);
  EXPECT_TRUE(plan.candidates[0].arguments.empty());
  EXPECT_EQ(plan.candidates[1].program, "/src/shell/../dist/sidecar/sidecar-x64");
  EXPECT_TRUE(plan.candidates[1].arguments.empty());
  EXPECT_EQ(plan.candidates[2].program, "node");
  EXPECT_TRUE(plan.candidates[2].from_search_path);
  EXPECT_EQ(plan.candidates[2].arguments, std::vector<std::string>{"/src/shell/../src/sidecar.js"});
  // The default plan also waits one second between restarts.
  EXPECT_EQ(plan.restart_pause, std::chrono::seconds(1));
}

// Without a resource folder the packaged-binary candidate is dropped, so the built binary moves to
// the front and node becomes second.
TEST(DefaultPlanTest, SkipsTheResourceCandidateWithoutAResourceFolder) {
  SidecarPlan plan = default_sidecar_plan(std::nullopt, "/src/shell");
  ASSERT_EQ(plan.candidates.size(), 2u);
  EXPECT_EQ(plan.candidates[0].program, "/src/shell/../dist/sidecar/sidecar-x64");
}

// Each row lists candidates in order and the program expected to be chosen, or none. A missing
// path or a link to nothing is skipped, while a folder or a link to an existing file counts as
// present. A search-path candidate such as node is chosen when no earlier candidate exists.
TEST(ChooseSidecarTest, TakesTheFirstExistingPathFollowingLinks) {
  TempFolder tmp;
  fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  fs::create_directory(tmp.path() / "folder");
  // The dangling link points at a name that is never created, so following it finds nothing.
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  fs::create_symlink(file, tmp.path() / "link");
  SidecarCandidate missing{tmp.path() / "missing", {}, false};
  SidecarCandidate dangling{tmp.path() / "dangling", {}, false};
  SidecarCandidate folder{tmp.path() / "folder", {}, false};
  SidecarCandidate link{tmp.path() / "link", {}, false};
  // The fields are, in order: program, arguments, and whether the program is looked up on the
  // search path.
  SidecarCandidate search{"node", {"x.js"}, true};

  struct Case {
    std::vector<SidecarCandidate> candidates;
    std::optional<fs::path> chosen;
  };
  const Case cases[] = {
      {{missing, dangling, link, search}, link.program},  // dangling links count as absent
      {{missing, folder, search}, folder.program},        // any kind of object qualifies
      {{missing, dangling, search}, fs::path("node")},
      {{missing, dangling}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto chosen = choose_sidecar(c.candidates);
    // Presence is compared first, so a wrong empty result fails here instead of dereferencing an
    // empty optional below.
    ASSERT_EQ(chosen.has_value(), c.chosen.has_value());
    if (chosen) {
      EXPECT_EQ(chosen->program, *c.chosen);
    }
  }
}

// The first table keeps ORVANE_DATAX, whose name only begins with ORVANE_DATA, and appends
// ORVANE_DATA at the end. The second replaces ORVANE_DATA where it already stands. So the match is
// on the whole name before '=', and the order of the other entries is kept. A relative folder is
// passed through as given.
TEST(SidecarEnvironmentTest, AddsOrReplacesOnlyTheDataVariable) {
  const char* inherited_a[] = {"PATH=/bin", "HOME=/h", "ORVANE_DATAX=keep", nullptr};
  const char* inherited_b[] = {"ORVANE_DATA=/old", "PATH=/bin", nullptr};
  // The const_cast only adapts the literal arrays to the environ-style char* const* parameter.
  EXPECT_EQ(sidecar_environment(const_cast<char* const*>(inherited_a), "/d/corvella-orvane"),
            (std::vector<std::string>{"PATH=/bin", "HOME=/h", "ORVANE_DATAX=keep", "ORVANE_DATA=/d/corvella-orvane"}));
  EXPECT_EQ(sidecar_environment(const_cast<char* const*>(inherited_b), "corvella-orvane"),
            (std::vector<std::string>{"PATH=/bin", "ORVANE_DATA=corvella-orvane"}));
}

// One row for data_folder_from: a case name that becomes the test name, the XDG_DATA_HOME value,
// the home folder if known, and the expected folder.
struct DataFolderCase {
  const char* name;
  const char* xdg_data_home;  // nullptr: unset
  std::optional<fs::path> home;
  fs::path folder;
};

class DataFolderFromTest : public ::testing::TestWithParam<DataFolderCase> {};

TEST_P(DataFolderFromTest, PicksTheFolder) {
  EXPECT_EQ(data_folder_from(GetParam().xdg_data_home, GetParam().home), GetParam().folder);
}

// XDG_DATA_HOME counts only as an absolute path (the base-directory rules ignore a relative one).
INSTANTIATE_TEST_SUITE_P(
    Values, DataFolderFromTest,
    ::testing::Values(DataFolderCase{"xdg_absolute", "/data/home", fs::path("/h/u"), "/data/home/corvella-orvane"},
                      DataFolderCase{"xdg_relative", "data/home", fs::path("/h/u"),
                                     "/h/u/.local/share/corvella-orvane"},
                      DataFolderCase{"xdg_empty", "", fs::path("/h/u"), "/h/u/.local/share/corvella-orvane"},
                      DataFolderCase{"xdg_unset", nullptr, fs::path("/h/u"), "/h/u/.local/share/corvella-orvane"},
                      DataFolderCase{"no_home_xdg_absolute", "/data/home", std::nullopt, "/data/home/corvella-orvane"},
                      DataFolderCase{"no_home_xdg_relative", "data/home", std::nullopt, "./corvella-orvane"},
                      DataFolderCase{"no_home_xdg_unset", nullptr, std::nullopt, "./corvella-orvane"}),
    [](const auto& info) { return std::string(info.param.name); });

// HOME and XDG_DATA_HOME are read at each call; the fixture puts the previous values back.
class DataFolderTest : public ::testing::Test {
 protected:
  // Only variables that are set are saved; an unset one gets no entry, so TearDown leaves it
  // unset.
  void SetUp() override {
    for (const char* name : {"HOME", "XDG_DATA_HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
  }
  // Both variables are unset before the saved ones are put back, so a variable that a test set but
  // that was unset before ends up unset again.
  void TearDown() override {
    ::unsetenv("HOME");
    ::unsetenv("XDG_DATA_HOME");
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  std::vector<std::pair<std::string, std::string>> saved_;
};

// An absolute XDG_DATA_HOME wins; a relative or unset one falls back to HOME/.local/share.
TEST_F(DataFolderTest, ReadsTheEnvironmentThenTheAccountRecord) {
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_DATA_HOME", "/xdg/data", 1);
  EXPECT_EQ(data_folder(), fs::path("/xdg/data/corvella-orvane"));
  ::setenv("XDG_DATA_HOME", "relative", 1);
  EXPECT_EQ(data_folder(), fs::path("/home/someone/.local/share/corvella-orvane"));
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(data_folder(), fs::path("/home/someone/.local/share/corvella-orvane"));

  // Empty or missing HOME falls back to the account's home folder, which root and test users have.
  for (bool empty : {true, false}) {
    // An empty HOME and an unset HOME must both lead to the same fallback from the account record.
    if (empty)
      ::setenv("HOME", "", 1);
    else
      ::unsetenv("HOME");
    fs::path folder = data_folder();
    EXPECT_EQ(folder.filename(), "corvella-orvane");
    // The expected parent comes from getpwuid for the running user, so the check holds for
    // whichever account runs the test.
    EXPECT_EQ(folder.parent_path(), fs::path(::getpwuid(::getuid())->pw_dir) / ".local/share");
    EXPECT_TRUE(folder.is_absolute()) << folder;
  }
}

}  // namespace
}  // namespace app
