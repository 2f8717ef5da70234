/*
 * Tests for the writer of freedesktop autostart entries and for the plugin that places one under
 * the configuration home. desktop_entry_text turns a name, a program and optional icon, category
 * and window-class fields into exact entry text. program_read_back undoes that text the way a
 * reader would, so a round trip can be checked. xdg_config_home decides which configuration folder
 * counts. The plugin tests run enable, is_enabled and disable against a temporary folder, or
 * through a fake app built from a Builder.
 */
#include "host/login/autostart_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>

#include "host/bundle/desktop_entry.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode and returns its bytes. A missing file yields an empty string
// rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the text expected when only name and program are given: no Icon, Categories or
// StartupWMClass line, and a final line feed after Exec.
std::string entry_for(const std::string& exec_value) {
  return "[Desktop Entry]\nType=Application\nName=Corvella Quillet\nExec=" + exec_value + "\n";
}

// What a reader of the entry starts: the string escapes undone, then the quotes, then "%%".
std::string program_read_back(const std::string& exec_value) {
  // First pass undoes the string escapes. A backslash at the very end is kept as it is.
  std::string unescaped;
  for (std::size_t i = 0; i < exec_value.size(); ++i) {
    if (exec_value[i] != '\\' || i + 1 == exec_value.size()) {
      unescaped += exec_value[i];
      continue;
    }
    char next = exec_value[++i];
    // "\n", "\t", "\r" and "\s" become control characters or a space. Any other escaped character
    // stands for itself, so a doubled backslash becomes one.
    unescaped += next == 'n' ? '\n' : next == 't' ? '\t' : next == 'r' ? '\r' : next == 's' ? ' ' : next;
  }
  std::string unquoted;
  // Only a value wrapped in double quotes is unquoted. Inside it a backslash makes the next
  // character literal, so the DoubleQuote value, after the first pass, reads "/opt/say \"hi\"/q"
  // and then /opt/say "hi"/q.
  if (unescaped.size() >= 2 && unescaped.front() == '"' && unescaped.back() == '"') {
    for (std::size_t i = 1; i + 1 < unescaped.size(); ++i) {
      if (unescaped[i] == '\\') ++i;
      unquoted += unescaped[i];
    }
  } else {
    unquoted = unescaped;
  }
  std::string program;
  for (std::size_t i = 0; i < unquoted.size(); ++i) {
    // Only a doubled percent collapses. A lone "%" is copied, so "/opt/50%%off/q" reads back as
    // "/opt/50%off/q".
    if (unquoted[i] == '%' && i + 1 < unquoted.size() && unquoted[i + 1] == '%') ++i;
    program += unquoted[i];
  }
  return program;
}

// One program path, together with the exact text expected after "Exec=". PrintTo makes gtest label
// each case by name rather than by its bytes.
struct ExecCase {
  std::string name;
  std::string program;
  std::string exec_value;  // as written after "Exec="
  friend void PrintTo(const ExecCase& c, std::ostream* out) { *out << c.name; }
};

class DesktopEntryExecTest : public testing::TestWithParam<ExecCase> {};

TEST_P(DesktopEntryExecTest, WritesTheProgramSoThatItReadsBackWhole) {
  const auto& c = GetParam();
  // The third field is the icon. Leaving it empty must drop the Icon line, which is what entry_for
  // expects.
  auto text = host::desktop_entry_text({"Corvella Quillet", c.program, ""});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(), entry_for(c.exec_value));
  // Besides the exact text, the program must survive the round trip through program_read_back.
  EXPECT_EQ(program_read_back(c.exec_value), c.program);
}

// From the cases: "%" is always doubled. Quotes are added only where the path holds a space, a
// quote, a backslash, a shell sign, a tab or a line feed. Inside quotes, a double quote,
// backslash, dollar or backtick gets a backslash that is itself escaped.
INSTANTIATE_TEST_SUITE_P(
    Paths, DesktopEntryExecTest,
    testing::Values(ExecCase{"Plain", "/opt/quillet/corvella-quillet", "/opt/quillet/corvella-quillet"},
                    ExecCase{"SpaceAndPercent",
                             "/home/u/My Apps/100% Corvella Quillet.app/Contents/MacOS/corvella-quillet",
                             "\"/home/u/My Apps/100%% Corvella Quillet.app/Contents/MacOS/corvella-quillet\""},
                    ExecCase{"PercentAlone", "/opt/50%off/q", "/opt/50%%off/q"},
                    ExecCase{"FieldCodeLookalike", "/opt/q %f", "\"/opt/q %%f\""},
                    ExecCase{"DoubleQuote", "/opt/say \"hi\"/q", "\"/opt/say \\\\\"hi\\\\\"/q\""},
                    ExecCase{"DollarAndBacktick", "/opt/$HOME/`id`", "\"/opt/\\\\$HOME/\\\\`id\\\\`\""},
                    ExecCase{"Backslash", "/opt/a\\b", "\"/opt/a\\\\\\\\b\""},
                    ExecCase{"SingleQuoteNeedsOnlyTheQuotes", "/opt/it's", "\"/opt/it's\""},
                    ExecCase{"ShellSigns", "/opt/a;b&c|d>e<f*g?h#i(j)~k", "\"/opt/a;b&c|d>e<f*g?h#i(j)~k\""},
                    ExecCase{"TabAndLineFeed", "/opt/a\tb\nc", "\"/opt/a\\tb\\nc\""},
                    ExecCase{"EqualsAndUnicode", "/opt/a=b/Café", "/opt/a=b/Café"}),
    [](const auto& info) { return info.param.name; });

// A leading space in the name becomes "\s" and a backslash becomes "\\". A non-empty icon adds an
// Icon line after Exec.
TEST(DesktopEntryTest, IconLineAndNameEscapes) {
  auto text = host::desktop_entry_text({" Quillet\\Two", "/q", "com.corvella.quillet"});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(),
            "[Desktop Entry]\nType=Application\nName=\\sQuillet\\\\Two\nExec=/q\nIcon=com.corvella.quillet\n");
}

// The fourth and fifth fields come out as Categories and StartupWMClass, in that order, after the
// Icon line.
TEST(DesktopEntryTest, CategoriesAndWindowClassFollowTheIcon) {
  auto text = host::desktop_entry_text({"Q", "/q", "com.corvella.quillet", "Utility;", "com.corvella.quillet"});
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text.value(),
            "[Desktop Entry]\nType=Application\nName=Q\nExec=/q\nIcon=com.corvella.quillet\n"
            "Categories=Utility;\nStartupWMClass=com.corvella.quillet\n");
}

// Each of the four text fields is tried alone with a byte that makes it invalid UTF-8, and each
// must make the result an error.
TEST(DesktopEntryTest, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(host::desktop_entry_text({"Q", "/opt/\xff/q", ""}));
  EXPECT_FALSE(host::desktop_entry_text({"Q\xc3", "/q", ""}));
  EXPECT_FALSE(host::desktop_entry_text({"Q", "/q", "", "Utility;\xfe", ""}));
  EXPECT_FALSE(host::desktop_entry_text({"Q", "/q", "", "", "q\x80"}));
}

// An absolute XDG_CONFIG_HOME is used even without a home. A relative, empty or unset value falls
// back to home/.config. Without a home it gives no folder at all.
TEST(XdgConfigHomeTest, OnlyAnAbsoluteValueCounts) {
  const fs::path home = "/home/u";
  struct Case {
    const char* variable;
    std::optional<fs::path> home;
    std::optional<fs::path> expected;
  } cases[] = {
      {"/srv/cfg", home, fs::path("/srv/cfg")},
      {"/srv/cfg", std::nullopt, fs::path("/srv/cfg")},
      {"cfg", home, home / ".config"},
      {"./cfg", home, home / ".config"},
      {"", home, home / ".config"},
      {nullptr, home, home / ".config"},
      {"cfg", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // An unset variable is traced as "(unset)", because streaming a null char pointer is
    // undefined.
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    EXPECT_EQ(host::xdg_config_home(c.variable, c.home), c.expected);
  }
}

class AutostartEntryTest : public testing::Test {
 protected:
  void SetUp() override {
    // The program sits under folders whose names hold a space and a percent, so the written Exec
    // line needs both quoting and percent doubling.
    program_ = root_.path() / "My Apps" / "100% Quillet.app" / "corvella-quillet";
    fs::create_directories(program_.parent_path());
    // The program file must exist, because the plugin is given a real path to write into the
    // entry.
    std::ofstream(program_) << "#!/bin/sh\n";
    // The configuration home is passed explicitly and is not created here, so enable has to make
    // "home", ".config" and "autostart" itself.
    plugin_.configure("Corvella Quillet", "com.corvella.quillet", program_, config_home());
  }
  fs::path config_home() const { return root_.path() / "home" / ".config"; }
  fs::path entry() const { return config_home() / "autostart" / "com.corvella.quillet.desktop"; }

  test_support::TempFolder root_;
  fs::path program_;
  host::AutostartEntryPlugin plugin_;
};

TEST_F(AutostartEntryTest, EnableMakesTheMissingFoldersPrivateAndWritesTheEntry) {
  EXPECT_EQ(plugin_.file(), entry());
  ASSERT_FALSE(plugin_.is_enabled().value());
  auto enabled = plugin_.enable();
  ASSERT_TRUE(enabled) << enabled.error();
  EXPECT_EQ(read_file(entry()),
            entry_for("\"" + root_.path().string() + "/My Apps/100%% Quillet.app/corvella-quillet\""));
  // Every folder that enable had to create must end up with owner-only access, 0700.
  for (const fs::path& folder : {root_.path() / "home", config_home(), entry().parent_path()}) {
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
    // Only the permission bits are compared. The file-type bits in st_mode are masked away.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
  }
  EXPECT_TRUE(plugin_.is_enabled().value());
  ASSERT_TRUE(plugin_.disable());
  EXPECT_FALSE(fs::exists(entry()));
  EXPECT_FALSE(plugin_.is_enabled().value());
}

TEST_F(AutostartEntryTest, AnExistingFolderKeepsItsMode) {
  // Here the folders already exist, and config home is opened up to 0755 beforehand.
  fs::create_directories(entry().parent_path());
  fs::permissions(config_home(), fs::perms(0755));
  ASSERT_TRUE(plugin_.enable());
  // enable must leave an existing folder's mode alone and tighten only the folders it creates.
  EXPECT_EQ(fs::status(config_home()).permissions(), fs::perms(0755));
}

TEST_F(AutostartEntryTest, AFileInTheWayOfAFolderIsAnError) {
  fs::create_directories(root_.path() / "home");
  // A regular file takes the place of .config, so creating the autostart folder beneath it has to
  // fail.
  std::ofstream(config_home()) << "not a folder";
  EXPECT_FALSE(plugin_.enable());
  // The file standing in the way must be left untouched.
  EXPECT_EQ(read_file(config_home()), "not a folder");
  EXPECT_FALSE(plugin_.is_enabled().value());
}

TEST_F(AutostartEntryTest, AProgramPathThatIsNotUtf8IsRefusedWithoutAFile) {
  // Invalid UTF-8 in the path makes the entry text fail to build.
  fs::path odd = root_.path() / "q\xff";
  std::ofstream(odd) << "#!/bin/sh\n";
  plugin_.configure("Corvella Quillet", "com.corvella.quillet", odd, config_home());
  EXPECT_FALSE(plugin_.enable());
  // The refusal has to come before any folder is created, so not even the autostart folder
  // appears.
  EXPECT_FALSE(fs::exists(entry().parent_path()));
}

TEST(AutostartEntrySetupTest, FollowsTheConfigurationHomeAndTheResolvedProgram) {
  struct Case {
    const char* name;
    // A relative variable is set as it stands. An absolute one is built under the temporary HOME
    // so the test never writes outside it.
    std::optional<std::string> variable;  // relative to the temporary HOME when not absolute
    bool absolute;
    fs::path expected_below_home;
  } cases[] = {
      {"unset", std::nullopt, false, ".config"},
      {"absolute", "cfg-elsewhere", true, "cfg-elsewhere"},
      {"relative is ignored", "cfg-elsewhere", false, ".config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempHome home;
    if (c.variable) {
      std::string value = c.absolute ? (home.path() / *c.variable).string() : *c.variable;
      setenv("XDG_CONFIG_HOME", value.c_str(), 1);
    }
    // The plugin gets its configuration from the app context during setup, not from configure.
    host::Builder builder;
    builder.plugin(std::make_unique<host::AutostartEntryPlugin>());
    auto fake = test_support::make_fake_app(std::move(builder));
    auto* plugin = fake.app->plugin<host::AutostartEntryPlugin>();
    ASSERT_NE(plugin, nullptr);
    const auto& config = fake.app->context().config;
    // The file name comes from the app's identifier, not from its product name.
    EXPECT_EQ(plugin->file(), home.path() / c.expected_below_home / "autostart" / (config.identifier + ".desktop"));
    ASSERT_TRUE(plugin->enable());
    // The program written is the running test binary, resolved through /proc/self/exe, under the
    // product name from the configuration.
    auto expected = host::desktop_entry_text({config.product_name, fs::canonical("/proc/self/exe").string(), ""});
    EXPECT_EQ(read_file(plugin->file()), expected.value());
    // Clearing the variable lets the next case start with it unset.
    unsetenv("XDG_CONFIG_HOME");
  }
}

}  // namespace
