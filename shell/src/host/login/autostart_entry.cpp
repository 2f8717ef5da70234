/*
 * Places an XDG autostart desktop entry for the program and leaves the checking, writing and
 * removing to LoginItemPlugin. setup works out the configuration home and the resolved executable,
 * and configure turns them into the entry's path and text and stores them through set_item.
 */
#include "host/login/autostart_entry.hpp"

#include <cstdlib>

#include "host/bundle/desktop_entry.hpp"
#include "util/home_folder.hpp"

namespace host {

std::optional<std::filesystem::path> xdg_config_home(const char* variable,
                                                     const std::optional<std::filesystem::path>& home) {
  // Only an absolute value is taken, e.g. "/tmp/cfg" but not "cfg"; otherwise the home folder
  // supplies "<home>/.config".
  if (variable != nullptr && variable[0] == '/') return std::filesystem::path(variable);
  if (!home) return std::nullopt;
  return *home / ".config";
}

Result<void> AutostartEntryPlugin::setup(App& app) {
  auto config_home = xdg_config_home(std::getenv("XDG_CONFIG_HOME"), util::home_folder());
  configure(app.context().config.product_name, app.context().config.identifier, resolved_program(),
            config_home.value_or(std::filesystem::path()));
  return {};
}

void AutostartEntryPlugin::configure(const std::string& name, const std::string& identifier,
                                     std::filesystem::path program, const std::filesystem::path& config_home) {
  std::filesystem::path file;
  if (!config_home.empty()) file = config_home / "autostart" / (identifier + ".desktop");
  auto text = desktop_entry_text(DesktopEntry{name, program.string(), ""});
  // AllMissingFolders lets enable make every missing folder on the way, the configuration home
  // included.
  set_item(std::move(file), std::move(text), std::move(program), FolderCreation::AllMissingFolders);
}

}  // namespace host
