#pragma once
// Launch at login as a per-user launch agent: "<home>/Library/LaunchAgents/<product>.plist".
// Its existence is the whole state; nothing is loaded or unloaded at once.

#include <filesystem>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace host {

// The twelve-line property list, XML-escaped, without a final line feed.
std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& extra_args);

class LaunchAgentPlugin : public Plugin {
 public:
  LaunchAgentPlugin() = default;
  std::string name() const override { return "autostart"; }
  // Resolves the program path (symbolic links resolved) and the agent file's path once.
  Result<void> setup(App& app) override;

  Result<bool> is_enabled() const;
  Result<void> enable() const;
  Result<void> disable() const;

  // For tests.
  void configure(std::string label, std::filesystem::path program, std::filesystem::path home);
  const std::filesystem::path& agent_file() const { return agent_file_; }

 private:
  std::string label_;
  std::filesystem::path program_;
  std::filesystem::path agent_file_;
};

}  // namespace host
