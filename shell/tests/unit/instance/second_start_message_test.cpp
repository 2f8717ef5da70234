/*
 * Tests the pieces a second start of the program uses to reach the running one: the socket path
 * built from an identifier, the folder that path lives in as chosen from the environment, and the
 * message carrying the new start's working folder and command line. The message is the folder, two
 * zero bytes, and then the arguments, each separated by one zero byte. Decoding drops the whole
 * message when any byte sequence is not valid UTF-8. The last tests read this process's own
 * command line and its working folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "host/bundle/restart.hpp"
#include "host/instance/single_instance.hpp"

namespace {

using namespace std::string_literals;

struct PathCase {
  std::string identifier;
  std::string path;
};

class SocketPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(SocketPathTest, DotsAndHyphensBecomeUnderscores) {
  // Each dot and hyphen in the identifier becomes an underscore, _si.sock is appended, and the
  // result is joined to the given folder with a slash.
  EXPECT_EQ(host::single_instance_socket_path("/run/user/1000", GetParam().identifier), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(Identifiers, SocketPathTest,
                         testing::Values(PathCase{"com.corvella.quillet",
                                                  "/run/user/1000/com_corvella_quillet_si.sock"},
                                         PathCase{"com.corvella-x.a-b", "/run/user/1000/com_corvella_x_a_b_si.sock"},
                                         PathCase{"plain", "/run/user/1000/plain_si.sock"}));

// The guard's folder is chosen from the environment; each case sets it up in a folder of its own.
class InstanceFolderTest : public testing::Test {
 protected:
  // The three variables are saved before being changed. HOME points at a home folder that does not
  // exist yet, so the machine's real folders are never used.
  void SetUp() override {
    char pattern[] = "/tmp/quillet-instance-folder-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"})
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
    ::unsetenv("XDG_RUNTIME_DIR");
    ::unsetenv("XDG_CACHE_HOME");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
  }
  void TearDown() override {
    // Unsetting all three first means a variable that was absent before the test stays absent
    // afterwards.
    for (const char* name : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "HOME"}) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    std::filesystem::remove_all(root_);
  }
  // The folder is created first and its mode set afterwards, so the mode is exact and not reduced
  // by the umask.
  std::filesystem::path folder(const std::string& name, std::filesystem::perms mode) {
    std::filesystem::path path = root_ / name;
    std::filesystem::create_directories(path);
    std::filesystem::permissions(path, mode);
    return path;
  }

  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::string>> saved_;
};

// kPrivate is mode 0700. kShared is 1777: writable by everyone, with the sticky bit.
constexpr auto kPrivate = std::filesystem::perms::owner_all;
constexpr auto kShared = std::filesystem::perms::all | std::filesystem::perms::sticky_bit;

TEST_F(InstanceFolderTest, TheRuntimeFolderWhenItIsTheUsersAlone) {
  auto runtime = folder("runtime", kPrivate);
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  EXPECT_EQ(host::single_instance_folder(), runtime);
}

TEST_F(InstanceFolderTest, ElseTheCacheFolderCreatedForTheUserAlone) {
  // A relative runtime folder is ignored, as is one that others can create files in (a /tmp).
  for (std::string runtime : {std::string("run/user"), folder("shared", kShared).string()}) {
    // The second pass finds cache/deep already created by the first pass, and it still counts as
    // private.
    SCOPED_TRACE(runtime);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root_ / "cache" / "deep").c_str(), 1);
    EXPECT_EQ(host::single_instance_folder(), root_ / "cache" / "deep");
    // The missing cache folder, two levels deep, is created and must end up with owner-only
    // permissions.
    EXPECT_EQ(std::filesystem::status(root_ / "cache" / "deep").permissions(), kPrivate);
  }
  ::unsetenv("XDG_CACHE_HOME");
  // With XDG_CACHE_HOME gone, HOME/.cache is used, even though XDG_RUNTIME_DIR still names the
  // shared folder from the loop.
  EXPECT_EQ(host::single_instance_folder(), root_ / "home" / ".cache");
}

TEST_F(InstanceFolderTest, NoneWhenNoFolderIsTheUsersAlone) {
  ::setenv("XDG_RUNTIME_DIR", folder("shared", kShared).c_str(), 1);
  ::setenv("XDG_CACHE_HOME", folder("also-shared", kShared).c_str(), 1);
  // A set but unusable XDG_CACHE_HOME gives no folder at all, rather than falling back to
  // HOME/.cache, which could be created here.
  EXPECT_EQ(host::single_instance_folder(), std::nullopt);
  // A file where the folder should be.
  ::setenv("XDG_CACHE_HOME", "/dev/null", 1);
  EXPECT_EQ(host::single_instance_folder(), std::nullopt);
}

TEST_F(InstanceFolderTest, AnotherUsersFolderIsPassedOver) {
  // Changing a folder's owner requires root, so the test is skipped for any other user.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
  auto theirs = folder("theirs", kPrivate);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  ::setenv("XDG_RUNTIME_DIR", theirs.c_str(), 1);
  // A private folder with a different owner is passed over. XDG_CACHE_HOME was unset by SetUp, so
  // HOME/.cache follows.
  EXPECT_EQ(host::single_instance_folder(), root_ / "home" / ".cache");
}

// Each case is used for both directions, so its bytes must be exactly what encoding gives and must
// decode back to the same folder and arguments.
struct MessageCase {
  std::string name;
  std::string cwd;
  std::vector<std::string> args;
  std::string bytes;
  friend void PrintTo(const MessageCase& c, std::ostream* out) { *out << c.name; }
};

class SecondStartMessageTest : public testing::TestWithParam<MessageCase> {};

TEST_P(SecondStartMessageTest, EncodesFolderPairOfZerosAndArguments) {
  EXPECT_EQ(host::encode_second_start(GetParam().cwd, GetParam().args), GetParam().bytes);
}

TEST_P(SecondStartMessageTest, DecodesBackToFolderAndArguments) {
  auto decoded = host::decode_second_start(GetParam().bytes);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cwd, GetParam().cwd);
  EXPECT_EQ(decoded->args, GetParam().args);
}

// The s suffix keeps the embedded zero bytes, which a plain literal would cut at the first zero.
// In EmptyFirstArgument, an empty folder followed by an empty first argument gives three leading
// zeros, read as the first pair and then an empty argument before x.
INSTANTIATE_TEST_SUITE_P(
    Messages, SecondStartMessageTest,
    testing::Values(MessageCase{"ProgramOnly", "/home/u", {"/opt/q/quillet"}, "/home/u\0\0/opt/q/quillet"s},
                    MessageCase{"SeveralArguments", "/w", {"/bin/q", "--x", "y z"}, "/w\0\0/bin/q\0--x\0y z"s},
                    MessageCase{"EmptyFolder", "", {"/bin/q", "a"}, "\0\0/bin/q\0a"s},
                    MessageCase{"Utf8Everywhere",
                                "/home/\xc3\xa9t\xc3\xa9",
                                {"/bin/q", "\xe2\x86\x92", "\xf0\x9f\x96\xa8"},
                                "/home/\xc3\xa9t\xc3\xa9\0\0/bin/q\0\xe2\x86\x92\0\xf0\x9f\x96\xa8"s},
                    MessageCase{"EmptyArguments", "/w", {"/bin/q", "", "x", ""}, "/w\0\0/bin/q\0\0x\0"s},
                    MessageCase{"EmptyFirstArgument", "", {"", "x"}, "\0\0\0x"s}),
    [](const auto& info) { return info.param.name; });

struct DroppedCase {
  std::string name;
  std::string bytes;
  friend void PrintTo(const DroppedCase& c, std::ostream* out) { *out << c.name; }
};

class SecondStartDroppedTest : public testing::TestWithParam<DroppedCase> {};

// decode_second_start must give an empty optional, which converts to false, for each of these byte
// sequences.
TEST_P(SecondStartDroppedTest, NotUtf8IsDropped) { EXPECT_FALSE(host::decode_second_start(GetParam().bytes)); }

INSTANTIATE_TEST_SUITE_P(NotUtf8, SecondStartDroppedTest,
                         testing::Values(DroppedCase{"StrayByte", "/w\0\0/bin/q\0\xff"s},
                                         DroppedCase{"LoneContinuation", "\x80\0\0/bin/q"s},
                                         DroppedCase{"Overlong", "/w\0\0\xc0\xaf"s},
                                         DroppedCase{"OverlongThreeBytes", "/w\0\0\xe0\x80\xaf"s},
                                         DroppedCase{"Surrogate", "/w\0\0\xed\xa0\x80"s},
                                         DroppedCase{"BeyondUnicode", "/w\0\0\xf4\x90\x80\x80"s},
                                         DroppedCase{"TruncatedAtEnd", "/w\0\0/bin/q\0\xe2\x86"s}),
                         [](const auto& info) { return info.param.name; });

// Only the first pair of zeros splits the folder from the arguments. With no pair, everything is
// the folder and there are no arguments.
TEST(SecondStartDecodeTest, WithoutPairOfZerosAllIsFolder) {
  auto decoded = host::decode_second_start("/only/a/folder");
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cwd, "/only/a/folder");
  EXPECT_TRUE(decoded->args.empty());
}

TEST(SecondStartDecodeTest, LaterPairsBelongToTheArguments) {
  // After the first pair, a\0\0\0b splits at each zero into a, "", "" and b.
  auto decoded = host::decode_second_start("/w\0\0a\0\0\0b"s);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->cwd, "/w");
  EXPECT_EQ(decoded->args, (std::vector<std::string>{"a", "", "", "b"}));
}

TEST(CurrentProcessTest, CommandLineStartsWithThisProgram) {
  auto args = host::current_command_line();
  ASSERT_FALSE(args.empty());
  // equivalent compares file identity rather than text, so any path that reaches the running
  // executable passes.
  EXPECT_TRUE(std::filesystem::equivalent(args.front(), "/proc/self/exe")) << args.front();
}

// Changes into a fresh folder of the given name for the test's duration.
class WorkingFolderTest : public testing::TestWithParam<std::pair<std::string, bool>> {
 protected:
  // previous_ is recorded before the folder changes, so TearDown can return there before removing
  // root_, and later tests do not run inside a removed folder.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillet-cwd-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    folder_ = root_ / GetParam().first;
    std::filesystem::create_directory(folder_);
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(folder_);
  }
  void TearDown() override {
    // previous_ is empty only when SetUp stopped before changing folder, and then there is nothing
    // to restore.
    if (!previous_.empty()) std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  std::filesystem::path root_, folder_, previous_;
};

TEST_P(WorkingFolderTest, SentOnlyWhenUtf8) {
  // The expected result is the folder's full path when its name is valid UTF-8, and an empty
  // string otherwise.
  EXPECT_EQ(host::current_working_folder_utf8(), GetParam().second ? folder_.string() : std::string());
}

// The third name holds the byte 0xff, which never occurs in UTF-8, so that folder is not sent.
INSTANTIATE_TEST_SUITE_P(Names, WorkingFolderTest,
                         testing::Values(std::pair<std::string, bool>{"plain", true},
                                         std::pair<std::string, bool>{"caf\xc3\xa9 \xe2\x86\x92", true},
                                         std::pair<std::string, bool>{"bad\xff", false}));

}  // namespace
