/*
 * Builds the administrator command that replaces an installed bundle with an unpacked one. Each
 * path is quoted for the shell, and then the whole command line is quoted again as an AppleScript
 * string, so neither layer reads a path as syntax.
 */
#include "host/updater/admin_command.hpp"

namespace host::updater {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // A single quote cannot appear inside single quotes, so it closes the quote, adds an escaped
    // quote and reopens: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::string replace_bundle_command(const std::filesystem::path& bundle, const std::filesystem::path& extracted) {
  return "rm -rf " + shell_quote(bundle.string()) + " && mv -f " + shell_quote(extracted.string()) + " " +
         shell_quote(bundle.string());
}

std::string applescript_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

std::string admin_script(const std::filesystem::path& bundle, const std::filesystem::path& extracted) {
  return "do shell script " + applescript_string(replace_bundle_command(bundle, extracted)) +
         " with administrator privileges";
}

}  // namespace host::updater
