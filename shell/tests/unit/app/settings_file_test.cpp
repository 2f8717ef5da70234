// The settings file as the shell reads it: the active server and whether the computer is paired.

#include "app/settings_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "support/temp_home.hpp"

namespace {

struct SettingsCase {
  const char* name;
  std::optional<std::string> file;  // none: no file at all
  std::string server;
  bool paired;
};

const std::string kProd = "https://bridge.corvella.com";

void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsFile : public ::testing::TestWithParam<SettingsCase> {};

TEST_P(SettingsFile, GivesServerAndPairing) {
  const SettingsCase& c = GetParam();
  test_support::TempHome home;
  if (c.file) home.write_config(*c.file);
  EXPECT_EQ(app::active_server(), c.server);
  auto text = app::read_text_file(home.data_folder() / "config.json");
  EXPECT_EQ(app::is_paired(app::read_config_value(text)), c.paired);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SettingsFile,
    ::testing::Values(
        SettingsCase{"NoFile", std::nullopt, kProd, false}, SettingsCase{"Array", R"(["https://x"])", kProd, false},
        SettingsCase{"SyntaxError", R"({"server": "https://x",)", kProd, false},
        SettingsCase{"NotUtf8", "{\"server\":\"https://x\xff\",\"bridgeId\":\"b\"}", kProd, false},
        SettingsCase{"EmptyServer", R"({"server":""})", kProd, false},
        SettingsCase{"NumericServer", R"({"server":5})", kProd, false},
        SettingsCase{"TrailingSlashKept", R"({"server":"http://localhost:3000/"})", "http://localhost:3000/", false},
        SettingsCase{"OtherCaseKept", R"({"server":"https://BRIDGE.corvella.com"})", "https://BRIDGE.corvella.com",
                     false},
        SettingsCase{"EmptyBridgeId", R"({"bridgeId":""})", kProd, false},
        SettingsCase{"NumericBridgeId", R"({"bridgeId":12})", kProd, false},
        SettingsCase{"NullBridgeId", R"({"bridgeId":null})", kProd, false},
        SettingsCase{"TextBridgeId", R"( {"bridgeId":"b-1","server":"http://localhost:3000"} )",
                     "http://localhost:3000", true},
        SettingsCase{"TrailingGarbage", R"({"bridgeId":"b-1"} x)", kProd, false},
        // Each of these once made every start of the app end at the settings file.
        SettingsCase{"NumberBeyondDouble", R"({"bridgeId":"b-1","server":"http://localhost:3000","n":1e400})", kProd,
                     false},
        SettingsCase{"NegativeNumberBeyondDouble", R"({"bridgeId":"b-1","n":-1e400})", kProd, false},
        SettingsCase{"SecondValueAfterNul",
                     std::string(R"({"bridgeId":"b-1","server":"http://localhost:3000"})") + '\0' + R"({"x":1})", kProd,
                     false},
        SettingsCase{"ByteOrderMark", "\xEF\xBB\xBF{\"bridgeId\":\"b-1\"}", kProd, false},
        SettingsCase{"NestedTooDeep",
                     R"({"bridgeId":"b-1","n":)" + std::string(200000, '[') + std::string(200000, ']') + "}", kProd,
                     false},
        // Found by fuzzing.
        SettingsCase{"FuzzedNumberBeyondDouble", "6.6E60633066~06", kProd, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SettingsFileRead, FolderInPlaceOfFileCountsAsUnreadable) {
  test_support::TempHome home;
  std::filesystem::create_directories(home.data_folder() / "config.json");
  EXPECT_EQ(app::active_server(), kProd);
  EXPECT_FALSE(app::read_text_file(home.data_folder() / "config.json").has_value());
}

// ---- what lies at the file's place ------------------------------------------------------

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kPairedSettings = R"({"bridgeId":"b-1","server":"http://localhost:3000"})";

// The settings text padded with blanks to `size` bytes: still the same settings.
std::string padded_settings(std::size_t size) {
  std::string text = kPairedSettings;
  text.resize(size, ' ');
  return text;
}

// Reads the file on a thread of its own, so that a read that waits on its source fails the test
// at the deadline instead of hanging it; `release` then frees the waiting reader. None when the
// deadline passed.
std::optional<std::optional<std::string>> read_within_deadline(const fs::path& path,
                                                               const std::function<void()>& release) {
  auto reading = std::async(std::launch::async, [path] { return app::read_text_file(path); });
  if (reading.wait_for(10s) == std::future_status::ready) return reading.get();
  release();
  reading.wait();
  return std::nullopt;
}

// A named pipe without a writer waits in open() for one; opening its other end lets it go.
void release_pipe_reader(const fs::path& path) {
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
}

struct KindCase {
  const char* name;
  // Puts something at `config` (the settings file's place) next to the folder `beside`.
  std::function<void(const fs::path& config, const fs::path& beside)> make;
  bool read;  // whether the settings are read from it
};

void PrintTo(const KindCase& c, std::ostream* os) { *os << c.name; }

class SettingsFileKind : public ::testing::TestWithParam<KindCase> {};

TEST_P(SettingsFileKind, OnlyARegularFileWithinTheBoundIsRead) {
  const KindCase& c = GetParam();
  test_support::TempHome home;
  fs::create_directories(home.data_folder());
  const fs::path config = home.data_folder() / "config.json";
  c.make(config, home.path());

  auto text = read_within_deadline(config, [&] { release_pipe_reader(config); });
  ASSERT_TRUE(text.has_value()) << "reading the settings file waited on it";
  EXPECT_EQ(text->has_value(), c.read);
  EXPECT_EQ(app::is_paired(app::read_config_value(*text)), c.read);
  EXPECT_EQ(app::active_server(), c.read ? "http://localhost:3000" : kProd);
}

void write_file(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

INSTANTIATE_TEST_SUITE_P(
    Kinds, SettingsFileKind,
    ::testing::Values(
        KindCase{"RegularFile", [](const fs::path& config, const fs::path&) { write_file(config, kPairedSettings); },
                 true},
        KindCase{"LinkToRegularFile",
                 [](const fs::path& config, const fs::path& beside) {
                   write_file(beside / "real.json", kPairedSettings);
                   fs::create_symlink(beside / "real.json", config);
                 },
                 true},
        KindCase{"AtTheBound",
                 [](const fs::path& config, const fs::path&) {
                   write_file(config, padded_settings(app::kMaxSettingsFileBytes));
                 },
                 true},
        KindCase{"PastTheBound",
                 [](const fs::path& config, const fs::path&) {
                   write_file(config, padded_settings(app::kMaxSettingsFileBytes + 1));
                 },
                 false},
        KindCase{"LinkPastTheBound",
                 [](const fs::path& config, const fs::path& beside) {
                   write_file(beside / "real.json", padded_settings(4 * app::kMaxSettingsFileBytes));
                   fs::create_symlink(beside / "real.json", config);
                 },
                 false},
        KindCase{"NamedPipeWithoutWriter",
                 [](const fs::path& config, const fs::path&) { ASSERT_EQ(::mkfifo(config.c_str(), 0600), 0); }, false},
        KindCase{"LinkToNamedPipe",
                 [](const fs::path& config, const fs::path& beside) {
                   ASSERT_EQ(::mkfifo((beside / "pipe").c_str(), 0600), 0);
                   fs::create_symlink(beside / "pipe", config);
                 },
                 false},
        KindCase{
            "DanglingLink",
            [](const fs::path& config, const fs::path& beside) { fs::create_symlink(beside / "missing.json", config); },
            false},
        KindCase{"LinkToFolder",
                 [](const fs::path& config, const fs::path& beside) {
                   fs::create_directories(beside / "folder");
                   fs::create_symlink(beside / "folder", config);
                 },
                 false}),
    [](const auto& info) { return std::string(info.param.name); });

// A named pipe whose writer keeps it full, up to a limit far past the bound, then closes it.
class EndlessPipe {
 public:
  static constexpr std::size_t kLimit = 8 * app::kMaxSettingsFileBytes;

  explicit EndlessPipe(const fs::path& path) {
    if (::mkfifo(path.c_str(), 0600) != 0) return;
    // Read and write, so that opening does not wait for a reader.
    fd_ = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ >= 0 && ::pipe2(stop_, O_CLOEXEC) == 0) pump_ = std::thread([this] { pump(); });
  }
  ~EndlessPipe() {
    if (pump_.joinable()) {
      char wake = 1;
      [[maybe_unused]] ssize_t n = ::write(stop_[1], &wake, 1);
      pump_.join();
    }
    for (int fd : {fd_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  bool ready() const { return pump_.joinable(); }
  std::size_t written() const { return written_.load(); }

 private:
  void pump() {
    const std::string chunk(64 * 1024, ' ');
    while (written_.load() < kLimit) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 || fds[1].revents != 0) return;
      ssize_t n = ::write(fd_, chunk.data(), chunk.size());
      if (n > 0) written_ += static_cast<std::size_t>(n);
    }
    // A reader that took everything gets to the end instead of waiting for more.
    ::close(std::exchange(fd_, -1));
  }

  int fd_ = -1;
  int stop_[2] = {-1, -1};
  std::atomic<std::size_t> written_{0};
  std::thread pump_;
};

TEST(SettingsFileRead, EndlessSourcesAreNotRead) {
  test_support::TempHome home;
  fs::create_directories(home.data_folder());
  const fs::path config = home.data_folder() / "config.json";
  {
    EndlessPipe pipe(config);
    ASSERT_TRUE(pipe.ready());
    auto text = read_within_deadline(config, [] {});
    ASSERT_TRUE(text.has_value()) << "reading the settings file waited on the pipe";
    EXPECT_FALSE(text->has_value());
    // What the pipe holds before anyone reads it is all that may have left the writer.
    ASSERT_LT(pipe.written(), app::kMaxSettingsFileBytes) << "the pipe was read past the bound";
  }
  fs::remove(config);
  // A device that never ends: only tried once the pipe above showed that nothing is read
  // without end, because a reader without a bound would take all memory here.
  fs::create_symlink("/dev/zero", config);
  EXPECT_FALSE(app::read_text_file(config).has_value());
  EXPECT_EQ(app::active_server(), kProd);
}

}  // namespace
