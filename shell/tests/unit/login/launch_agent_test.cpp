/*
 * Tests for the writer of launch agent property lists, and for the plugin that keeps one under
 * HOME/Library/LaunchAgents. launch_agent_plist turns a label, program and extra arguments into
 * fixed twelve-line XML. LaunchAgentTest points the plugin at a folder made with mkdtemp through
 * configure, then checks enable, is_enabled and disable on the files. The setup tests build the
 * plugin through a Builder and fake app instead, so it takes its home, name and program from the
 * environment.
 */
#include "host/login/launch_agent.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "support/fake_backend.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Label and array content are spliced in verbatim, so callers pass them already escaped. The text
// ends at "</plist>" with no line feed.
std::string expected_plist(const std::string& label, const std::string& array_content) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         label +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>" +
         array_content +
         "</array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

// escaped_label and array_content hold the expected XML for label, program and extra arguments,
// escaped by hand.
struct PlistCase {
  std::string name;
  std::string label;
  std::string program;
  std::vector<std::string> extra;
  std::string escaped_label;
  std::string array_content;
  friend void PrintTo(const PlistCase& c, std::ostream* out) { *out << c.name; }
};

class LaunchAgentPlistTest : public testing::TestWithParam<PlistCase> {};

// Eleven line feeds and no final one means exactly twelve lines.
TEST_P(LaunchAgentPlistTest, TwelveLinesEscapedWithoutFinalLineFeed) {
  const auto& c = GetParam();
  std::string text = host::launch_agent_plist(c.label, c.program, c.extra);
  EXPECT_EQ(text, expected_plist(c.escaped_label, c.array_content));
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 11);
  EXPECT_NE(text.back(), '\n');
}

// From the cases: "&", "<" and ">" are escaped and quotes are not. Each extra argument gets its
// own string element after the program's.
INSTANTIATE_TEST_SUITE_P(
    Texts, LaunchAgentPlistTest,
    testing::Values(PlistCase{"Product",
                              "Corvella Quillet",
                              "/Applications/Corvella Quillet.app/Contents/MacOS/corvella-quillet",
                              {},
                              "Corvella Quillet",
                              "<string>/Applications/Corvella Quillet.app/Contents/MacOS/corvella-quillet</string>"},
                    PlistCase{"MarkupInPath",
                              "A&B <x>",
                              "/opt/a&b/<q>/\"it's\"",
                              {},
                              "A&amp;B &lt;x&gt;",
                              "<string>/opt/a&amp;b/&lt;q&gt;/\"it's\"</string>"},
                    PlistCase{"ExtraArguments",
                              "Q",
                              "/bin/q",
                              {"--hidden", "a<b"},
                              "Q",
                              "<string>/bin/q</string><string>--hidden</string><string>a&lt;b</string>"}),
    [](const auto& info) { return info.param.name; });

// A home folder of its own with "Library" in it, and a plugin pointed at it.
class LaunchAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp fills in the six X's in place, giving a fresh folder that serves as HOME.
    std::string pattern = (fs::temp_directory_path() / "quillet-agent-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    // Library is made but LaunchAgents is not, so enable has to create that one level.
    fs::create_directory(home_ / "Library");
    // The file name holds "&" and "<>", so the program path must be escaped in the written plist.
    program_ = home_ / "bin" / "quillet & <co>";
    fs::create_directories(program_.parent_path());
    std::ofstream(program_) << "#!/bin/sh\n";
    plugin_.configure("Corvella Quillet", program_, home_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }
  fs::path agents() const { return home_ / "Library" / "LaunchAgents"; }
  fs::path agent() const { return agents() / "Corvella Quillet.plist"; }
  // Only file names are collected, so comparisons do not depend on the temporary path.
  std::vector<fs::path> agent_folder_entries() const {
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(agents())) entries.push_back(entry.path().filename());
    return entries;
  }
  // A failed query is reported as a test failure and counts as not enabled.
  bool enabled() const {
    auto answer = plugin_.is_enabled();
    EXPECT_TRUE(answer) << answer.error();
    return answer && answer.value();
  }

  fs::path home_;
  fs::path program_;
  host::LaunchAgentPlugin plugin_;
};

TEST_F(LaunchAgentTest, AgentFileIsNamedAfterTheProduct) {
  // Reconfiguring with another name must rename the file to match, leaving no file under the first
  // name.
  fs::create_directory(agents());
  plugin_.configure("Other Product", program_, home_);
  ASSERT_TRUE(plugin_.enable());
  EXPECT_EQ(agent_folder_entries(), std::vector<fs::path>{"Other Product.plist"});
  EXPECT_TRUE(enabled());
}

TEST_F(LaunchAgentTest, EnableCreatesFolderAndWritesExactText) {
  ASSERT_FALSE(fs::exists(agents()));
  EXPECT_FALSE(enabled());
  auto r = plugin_.enable();
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(fs::is_directory(agents()));
  EXPECT_EQ(read_file(agent()),
            expected_plist("Corvella Quillet", "<string>" + home_.string() + "/bin/quillet &amp; &lt;co&gt;</string>"));
  EXPECT_TRUE(enabled());
  // Only the plist is left in the folder, so no temporary file stays behind.
  EXPECT_EQ(agent_folder_entries(), std::vector<fs::path>{"Corvella Quillet.plist"});
}

TEST_F(LaunchAgentTest, EnableRewritesAnExistingFile) {
  fs::create_directory(agents());
  // The old file is longer than the new text. Comparing the whole file shows it is replaced, not
  // overwritten in place with a tail left over.
  std::ofstream(agent()) << std::string(4096, 'x');
  ASSERT_TRUE(plugin_.enable());
  EXPECT_EQ(read_file(agent()), host::launch_agent_plist("Corvella Quillet", program_.string(), {}));
  EXPECT_EQ(agent_folder_entries(), std::vector<fs::path>{"Corvella Quillet.plist"});
}

TEST_F(LaunchAgentTest, DisableRemovesAndIsQuietWhenAbsent) {
  ASSERT_TRUE(plugin_.enable());
  auto first = plugin_.disable();
  EXPECT_TRUE(first) << first.error();
  EXPECT_FALSE(fs::exists(agent()));
  EXPECT_FALSE(enabled());
  // A second disable, with the file already gone, still succeeds.
  auto again = plugin_.disable();
  EXPECT_TRUE(again) << again.error();
}

TEST_F(LaunchAgentTest, CreatesOnlyOneFolderLevel) {
  // Without Library, enable fails and does not create it, because only LaunchAgents is ever made.
  fs::remove(home_ / "Library");
  EXPECT_FALSE(plugin_.enable());
  EXPECT_FALSE(fs::exists(home_ / "Library"));
  EXPECT_FALSE(enabled());
}

TEST_F(LaunchAgentTest, RefusesProgramThatIsRelativeOrMissing) {
  // Two relative paths and one absolute path to a file that does not exist. Each must be refused
  // before a file is written.
  for (const fs::path& program : {fs::path("bin/quillet"), fs::path("quillet"), home_ / "bin" / "missing"}) {
    plugin_.configure("Corvella Quillet", program, home_);
    EXPECT_FALSE(plugin_.enable()) << program;
    EXPECT_FALSE(fs::exists(agent())) << program;
  }
}

// Root writes anywhere, so the unwritable places are made of the wrong kind of file instead.
TEST_F(LaunchAgentTest, UnwritablePlacesAreErrors) {
  // A regular file named LaunchAgents stands where the folder should be.
  std::ofstream(agents()) << "not a folder";
  auto r = plugin_.enable();
  EXPECT_FALSE(r);
  EXPECT_EQ(read_file(agents()), "not a folder");

  fs::remove(agents());
  // A non-empty folder now sits at the plist's own path, so the finished file cannot be moved into
  // place, and disable cannot remove it either.
  fs::create_directories(agent() / "inside");
  r = plugin_.enable();
  EXPECT_FALSE(r);
  EXPECT_TRUE(fs::is_directory(agent() / "inside"));
  EXPECT_EQ(agent_folder_entries(), std::vector<fs::path>{"Corvella Quillet.plist"}) << "temporary file left behind";
  EXPECT_FALSE(plugin_.disable());
}

TEST_F(LaunchAgentTest, WithoutHomeEverythingButTheQuestionFails) {
  // An empty home leaves is_enabled answering false without error, while enable and disable fail.
  plugin_.configure("Corvella Quillet", program_, fs::path());
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(plugin_.enable());
  EXPECT_FALSE(plugin_.disable());
}

std::string account_home() {
  // Gives the account's home from the password database, or an empty string when there is no entry
  // or no folder.
  passwd* entry = getpwuid(getuid());
  return entry && entry->pw_dir ? entry->pw_dir : "";
}

TEST(LaunchAgentSetupTest, UsesHomeProductNameAndResolvedProgram) {
  test_support::TempHome home;
  host::Builder builder;
  builder.plugin(std::make_unique<host::LaunchAgentPlugin>());
  auto fake = test_support::make_fake_app(std::move(builder));
  auto* plugin = fake.app->plugin<host::LaunchAgentPlugin>();
  ASSERT_NE(plugin, nullptr);
  // The file name comes from the product name, and the folder lies under the temporary HOME.
  const fs::path agent = home.path() / "Library" / "LaunchAgents" / "Corvella Quillet.plist";

  // Library must exist first, because enable creates only LaunchAgents.
  fs::create_directory(home.path() / "Library");
  ASSERT_TRUE(plugin->enable());
  EXPECT_EQ(read_file(agent),
            host::launch_agent_plist("Corvella Quillet", fs::canonical("/proc/self/exe").string(), {}));
  ASSERT_TRUE(plugin->disable());
  EXPECT_FALSE(fs::exists(agent));
}

TEST(LaunchAgentSetupTest, EmptyHomeFallsBackToTheAccount) {
  test_support::TempHome home;
  // An empty HOME counts as none, so the plugin falls back to the account's home from the password
  // database.
  setenv("HOME", "", 1);
  host::Builder builder;
  builder.plugin(std::make_unique<host::LaunchAgentPlugin>());
  auto fake = test_support::make_fake_app(std::move(builder));
  auto* plugin = fake.app->plugin<host::LaunchAgentPlugin>();
  ASSERT_NE(plugin, nullptr);
  // The check would prove nothing unless the account really has a home.
  ASSERT_FALSE(account_home().empty());
  // Enabling would write into the account's real home, so the place is read instead.
  EXPECT_EQ(plugin->file(), fs::path(account_home()) / "Library" / "LaunchAgents" / "Corvella Quillet.plist");
}

}  // namespace
