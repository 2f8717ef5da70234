#pragma once
// Which of the desktop host's built-in "plugin:" commands the setup page may call, and the gate
// that decides every command a page sends.

#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace context {

struct GrantEntry {
  std::string_view command;         // full name, "plugin:window|show"
  bool local_only;                  // only pages of the application's own origin
  std::string_view window_pattern;  // glob over window labels; "main"
};

class PageGrant {
 public:
  explicit PageGrant(std::span<const GrantEntry> entries) : entries_(entries) {}
  // The entry under exactly this name (case counts), or null.
  const GrantEntry* find(std::string_view command) const;
  std::span<const GrantEntry> entries() const { return entries_; }

 private:
  std::span<const GrantEntry> entries_;  // sorted by command
};

// The grant compiled into this program: the 96 commands of the window "main".
const PageGrant& page_grant();

// Decides one command from a page. `own_origin` is true for pages served from the application's
// own assets. "plugin:" names pass only with a matching grant entry; any other name is one of the
// program's own commands and passes only from the application's own origin. A refusal's text
// names the command.
util::Result<void> check_page_command(const PageGrant& grant, std::string_view command, std::string_view window_label,
                                      bool own_origin);

}  // namespace context
