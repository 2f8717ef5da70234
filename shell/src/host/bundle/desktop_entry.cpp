/*
 * Turns a DesktopEntry into the text of a freedesktop desktop entry file, after checking that
 * every field is UTF-8. The program path is first shaped as one Exec argument, quoted and escaped
 * where needed. Then, like every other value, it gets the string-value escapes, so the two
 * escapings are stacked in that order.
 */
#include "host/bundle/desktop_entry.hpp"

#include "util/utf8.hpp"

namespace host {
namespace {

// Any of these characters, or an empty argument, makes the argument quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

}  // namespace

std::string desktop_exec_argument(std::string_view argument) {
  // Example: "/opt/My App/run" holds a blank, so it becomes "\"/opt/My App/run\"". A plain
  // "/usr/bin/app" is written unchanged.
  const bool quoted = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (quoted) out += '"';
  for (char c : argument) {
    if (quoted && kEscapedInQuotes.find(c) != std::string_view::npos) out += '\\';
    // Field codes are expanded after the quotes are undone, so a literal '%' is doubled even
    // inside them.
    if (c == '%') out += '%';
    out += c;
  }
  if (quoted) out += '"';
  return out;
}

std::string desktop_string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Readers strip the blanks after '='; a leading one must be written as an escape.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += text[i];
    }
  }
  return out;
}

util::Result<std::string> desktop_entry_text(const DesktopEntry& entry) {
  for (std::string_view field :
       {std::string_view(entry.name), std::string_view(entry.program), std::string_view(entry.icon),
        std::string_view(entry.categories), std::string_view(entry.wm_class)})
    if (!util::is_valid_utf8(field))
      return util::fail("not UTF-8 text, which a desktop entry cannot hold: " + std::string(field));
  std::string text = "[Desktop Entry]\nType=Application\n";
  text += "Name=" + desktop_string_value(entry.name) + "\n";
  // The Exec value is escaped twice. A '$' in the path becomes `\$` inside the quotes, and that
  // backslash is then doubled by the string-value escape, giving `\\$` in the file.
  text += "Exec=" + desktop_string_value(desktop_exec_argument(entry.program)) + "\n";
  if (!entry.icon.empty()) text += "Icon=" + desktop_string_value(entry.icon) + "\n";
  if (!entry.categories.empty()) text += "Categories=" + desktop_string_value(entry.categories) + "\n";
  if (!entry.wm_class.empty()) text += "StartupWMClass=" + desktop_string_value(entry.wm_class) + "\n";
  return text;
}

}  // namespace host
