// The settings file as the shell reads it: the active server and whether the computer is paired.

#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands.hpp"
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

}  // namespace
