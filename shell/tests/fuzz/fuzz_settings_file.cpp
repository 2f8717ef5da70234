// "config.json" is written by the sidecar and read afresh on every use. Whatever lies in it, the
// shell's reading never fails and agrees with a reading of its own made here: the active server
// is the file's non-empty top-level "server" text, else the production address, and the computer
// is paired when "bridgeId" is non-empty text. The reading here uses nlohmann's plain event parser
// and states the shell's few departures from it as rules of their own: a size bound, no byte
// order mark, no NUL byte, and at most 128 levels of nesting.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "app/data_folder.hpp"
#include "app/servers.hpp"
#include "app/settings_file.hpp"
#include "fuzz_support.hpp"

namespace {

std::filesystem::path g_config;

// Follows the parse events of one document and keeps what the settings need: the deepest
// nesting, and the last value of each wanted top-level member when that value is text.
class TopLevelMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  std::size_t deepest = 0;
  std::optional<std::string> server;
  std::optional<std::string> bridge_id;

  bool null() override { return value(std::nullopt); }
  bool boolean(bool) override { return value(std::nullopt); }
  bool number_integer(number_integer_t) override { return value(std::nullopt); }
  bool number_unsigned(number_unsigned_t) override { return value(std::nullopt); }
  bool number_float(number_float_t, const string_t&) override { return value(std::nullopt); }
  bool string(string_t& text) override { return value(text); }
  bool binary(binary_t&) override { return value(std::nullopt); }
  bool start_object(std::size_t) override { return open(true); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (depth_ == 1) key_ = name;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  bool value(const std::optional<std::string>& text) {
    if (depth_ == 1 && top_is_object_) {
      if (key_ == "server") server = text;
      if (key_ == "bridgeId") bridge_id = text;
    }
    return true;
  }
  bool open(bool object) {
    // A container as a member's value replaces an earlier text value of that member.
    value(std::nullopt);
    if (depth_ == 0) top_is_object_ = object;
    deepest = std::max(deepest, ++depth_);
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  std::string key_;
};

struct Expected {
  std::string server;
  bool paired;
};

Expected independent_reading(std::string_view text) {
  const Expected unset{std::string(app::kProductionServerUrl), false};
  if (text.size() > app::kMaxSettingsFileBytes) return unset;
  if (text.starts_with("\xEF\xBB\xBF") || text.find('\0') != std::string_view::npos) return unset;
  TopLevelMembers members;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &members) || members.deepest > 128) return unset;
  auto non_empty = [](const std::optional<std::string>& m) { return m && !m->empty(); };
  return {non_empty(members.server) ? *members.server : unset.server, non_empty(members.bridge_id)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of our own, so the data folder is a fresh folder that no one else writes.
  char home[] = "/tmp/quillet-fuzz-settings-XXXXXX";
  if (!::mkdtemp(home)) std::abort();
  ::setenv("HOME", home, 1);
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::create_directories(app::data_folder());
  g_config = app::data_folder() / "config.json";
  std::atexit([] { std::filesystem::remove_all(std::getenv("HOME")); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text = fuzz::as_text(data, size);
  {
    std::ofstream file(g_config, std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const Expected expected = independent_reading(text);

  FUZZ_REQUIRE(app::active_server() == expected.server);
  auto read = app::read_text_file(g_config);
  // What is read is the file as it is, or nothing.
  FUZZ_REQUIRE(!read || *read == text);
  FUZZ_REQUIRE(app::is_paired(app::read_config_value(read)) == expected.paired);
  return 0;
}
