/*
 * Builds the macOS launch agent property list and hands its path, text and program to
 * LoginItemPlugin, which does the file work. setup passes the product name as label, the resolved
 * executable and the home folder, and configure derives
 * "<home>/Library/LaunchAgents/<label>.plist" from them.
 */
#include "host/login/launch_agent.hpp"

#include <string_view>

#include "util/home_folder.hpp"

namespace host {

// Each character is handled once, so "a<b" becomes "a&lt;b" and an input "&lt;" becomes "&amp;lt;"
// rather than staying an entity.
std::string xml_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string launch_agent_plist(const std::string& label, const std::string& program,
                               const std::vector<std::string>& extra_args) {
  // The program comes first in ProgramArguments, then each extra argument as its own escaped
  // <string>.
  std::string arguments = "<string>" + xml_escaped(program) + "</string>";
  for (const auto& arg : extra_args) arguments += "<string>" + xml_escaped(arg) + "</string>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "  <dict>\n"
         "  <key>Label</key>\n"
         "  <string>" +
         xml_escaped(label) +
         "</string>\n"
         "  <key>ProgramArguments</key>\n"
         "  <array>" +
         arguments +
         "</array>\n"
         "  <key>RunAtLoad</key>\n"
         "  <true/>\n"
         "  </dict>\n"
         "</plist>";
}

Result<void> LaunchAgentPlugin::setup(App& app) {
  configure(app.context().config.product_name, resolved_program(),
            util::home_folder().value_or(std::filesystem::path()));
  return {};
}

void LaunchAgentPlugin::configure(const std::string& label, std::filesystem::path program,
                                  const std::filesystem::path& home) {
  std::filesystem::path file;
  // An empty home leaves the path empty, which enable and disable report as no place for the file.
  if (!home.empty()) file = home / "Library" / "LaunchAgents" / (label + ".plist");
  std::string text = launch_agent_plist(label, program.string(), {});
  // OwnFolderOnly: enable makes only LaunchAgents itself and expects "<home>/Library" to be there.
  set_item(std::move(file), std::move(text), std::move(program), FolderCreation::OwnFolderOnly);
}

}  // namespace host
