#pragma once
// Freedesktop desktop entries (the files that application menus and XDG autostart read), with
// the program's path written so that no character of it can change the command.

#include <string>
#include <string_view>

#include "util/result.hpp"

namespace host {

struct DesktopEntry {
  std::string name;
  std::string program;          // absolute path of the executable, started without arguments
  std::string icon;             // icon theme name; empty: no Icon line
  std::string categories = {};  // menu categories, each followed by ';'; empty: no Categories line
  std::string wm_class = {};    // the class of the program's windows; empty: no StartupWMClass line
};

// One argument of an Exec line: quoted when it holds a reserved character, with '"', '`', '$'
// and '\' escaped inside the quotes, and '%' doubled so that it is no field code.
std::string desktop_exec_argument(std::string_view argument);

// The escapes of a string value: backslash, line feed, tab, carriage return, a leading blank.
std::string desktop_string_value(std::string_view text);

// "[Desktop Entry]" with Type=Application, Name, Exec and, when given, Icon, Categories and
// StartupWMClass; one line each, each ended by a line feed. Fails for a field that is not UTF-8,
// which the format cannot carry.
util::Result<std::string> desktop_entry_text(const DesktopEntry& entry);

}  // namespace host
