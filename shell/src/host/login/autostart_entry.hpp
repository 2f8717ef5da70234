#pragma once
// Launch at login on a freedesktop desktop: the XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/<bundle identifier>.desktop" (the configuration home defaulting to
// "<home>/.config"), which the session starts at the user's next login.

#include <filesystem>
#include <optional>
#include <string>

#include "host/login/login_item.hpp"

namespace host {

// XDG_CONFIG_HOME when it is an absolute path, else "<home>/.config"; none without either.
// A relative value is ignored, as the base-directory rules require.
std::optional<std::filesystem::path> xdg_config_home(const char* xdg_config_home_variable,
                                                     const std::optional<std::filesystem::path>& home);

class AutostartEntryPlugin : public LoginItemPlugin {
 public:
  // Resolves the program path (symbolic links resolved) and the entry's path once.
  Result<void> setup(App& app) override;

  // An empty configuration home leaves the entry without a place.
  void configure(const std::string& name, const std::string& identifier, std::filesystem::path program,
                 const std::filesystem::path& config_home);
};

}  // namespace host
