// "config.json" is written by the sidecar and read afresh on every use. Whatever lies in it, the
// active server is its non-empty "server" text or the production address, pairing needs a
// non-empty "bridgeId" text, and nothing fails.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/commands.hpp"
#include "app/servers.hpp"
#include "app/supervisor.hpp"
#include "fuzz_support.hpp"
#include "util/utf8.hpp"

namespace {

std::filesystem::path g_config;

// The member as the settings table reads it: text of at least one character, else nothing.
std::optional<std::string> text_member(std::string_view text, const char* key) {
  if (!util::is_valid_utf8(text)) return std::nullopt;
  auto value = util::parse_json(text);
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A home of our own, so the data folder is a fresh folder that no one else writes.
  char home[] = "/tmp/quillet-fuzz-settings-XXXXXX";
  if (!::mkdtemp(home)) std::abort();
  ::setenv("HOME", home, 1);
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

  std::string expected_server = text_member(text, "server").value_or(std::string(app::kProductionServerUrl));
  FUZZ_REQUIRE(app::active_server() == expected_server);

  auto value = app::read_config_value(app::read_text_file(g_config));
  FUZZ_REQUIRE(app::is_paired(value) == text_member(text, "bridgeId").has_value());
  return 0;
}
