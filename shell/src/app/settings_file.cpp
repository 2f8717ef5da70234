/*
 * Reads the sidecar's config.json from the data folder and answers two questions from it: whether
 * a bridge is paired, and which server is active. Each step turns a failure into an empty
 * optional. A file that is missing, unreadable, not UTF-8 or not valid JSON therefore counts as
 * unpaired and as the production server.
 */
#include "app/settings_file.hpp"

#include "app/data_folder.hpp"
#include "app/servers.hpp"
#include "util/file.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

// Text comes back only for a string member that is not empty; a number, null, or "" counts as
// absent.
std::optional<std::string> non_empty_text_member(const std::optional<util::Json>& value, const char* key) {
  if (!value || !value->is_object()) return std::nullopt;
  auto it = value->find(key);
  if (it == value->end() || !it->is_string()) return std::nullopt;
  std::string text = it->get<std::string>();
  if (text.empty()) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  auto content = util::read_regular_file(path, kMaxSettingsFileBytes);
  if (!content || !util::is_valid_utf8(content.value())) return std::nullopt;
  return std::move(content).value();
}

std::optional<util::Json> read_config_value(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text);
  if (!parsed) return std::nullopt;
  return std::move(parsed).value();
}

bool is_paired(const std::optional<util::Json>& value) { return non_empty_text_member(value, "bridgeId").has_value(); }

std::string active_server() {
  auto value = read_config_value(read_text_file(data_folder() / "config.json"));
  if (auto server = non_empty_text_member(value, "server")) return *server;
  // An empty, missing or non-string server member falls back to production. Any other value is
  // returned as written, without comparing it against the known servers.
  return std::string(kProductionServerUrl);
}

}  // namespace app
