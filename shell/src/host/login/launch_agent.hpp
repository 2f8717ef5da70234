#pragma once
// Launch at login on macOS: the per-user launch agent "<home>/Library/LaunchAgents/<product>.plist",
// read by launchd at the user's next login.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "host/login/login_item.hpp"

namespace host {

// Character data of a property list: "&", "<" and ">" escaped.
std::string xml_escaped(std::string_view text);

// The twelve-line property list, XML-escaped, without a final line feed.
std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& extra_args);

class LaunchAgentPlugin : public LoginItemPlugin {
 public:
  // Resolves the program path (symbolic links resolved) and the agent file's path once.
  Result<void> setup(App& app) override;

  // An empty home leaves the agent without a place.
  void configure(const std::string& label, std::filesystem::path program, const std::filesystem::path& home);
};

}  // namespace host
