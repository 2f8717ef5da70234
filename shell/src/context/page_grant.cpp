/*
 * Holds the grant for the window "main" and decides each command a page sends. page_grant() wraps
 * the sorted constant table in one PageGrant, whose find does a binary search over it.
 * check_page_command looks up each "plugin:" name there, then tests the entry's local_only flag
 * against the page's origin and its window_pattern against the window label with glob_match. Any
 * other name depends on the origin alone. The table must stay sorted by command, or find misses
 * entries.
 */
#include "context/page_grant.hpp"

#include <algorithm>
#include <array>

namespace context {
namespace {

// The default permission sets of the nine core plugins, plus window show, hide, set_focus and
// start_dragging; every entry for pages of the application's own origin in the window "main".
// Kept sorted by name: lookups are a binary search.
constexpr std::array<GrantEntry, 96> kMainWindowGrant{{
    {"plugin:app|bundle_type", true, "main"},
    {"plugin:app|identifier", true, "main"},
    {"plugin:app|name", true, "main"},
    {"plugin:app|register_listener", true, "main"},
    {"plugin:app|remove_listener", true, "main"},
    {"plugin:app|shell_version", true, "main"},
    {"plugin:app|supports_multiple_windows", true, "main"},
    {"plugin:app|version", true, "main"},
    {"plugin:event|emit", true, "main"},
    {"plugin:event|emit_to", true, "main"},
    {"plugin:event|listen", true, "main"},
    {"plugin:event|unlisten", true, "main"},
    {"plugin:image|from_bytes", true, "main"},
    {"plugin:image|from_path", true, "main"},
    {"plugin:image|new", true, "main"},
    {"plugin:image|rgba", true, "main"},
    {"plugin:image|size", true, "main"},
    {"plugin:menu|append", true, "main"},
    {"plugin:menu|create_default", true, "main"},
    {"plugin:menu|get", true, "main"},
    {"plugin:menu|insert", true, "main"},
    {"plugin:menu|is_checked", true, "main"},
    {"plugin:menu|is_enabled", true, "main"},
    {"plugin:menu|items", true, "main"},
    {"plugin:menu|new", true, "main"},
    {"plugin:menu|popup", true, "main"},
    {"plugin:menu|prepend", true, "main"},
    {"plugin:menu|remove", true, "main"},
    {"plugin:menu|remove_at", true, "main"},
    {"plugin:menu|set_accelerator", true, "main"},
    {"plugin:menu|set_as_app_menu", true, "main"},
    {"plugin:menu|set_as_help_menu_for_nsapp", true, "main"},
    {"plugin:menu|set_as_window_menu", true, "main"},
    {"plugin:menu|set_as_windows_menu_for_nsapp", true, "main"},
    {"plugin:menu|set_checked", true, "main"},
    {"plugin:menu|set_enabled", true, "main"},
    {"plugin:menu|set_icon", true, "main"},
    {"plugin:menu|set_text", true, "main"},
    {"plugin:menu|text", true, "main"},
    {"plugin:path|basename", true, "main"},
    {"plugin:path|dirname", true, "main"},
    {"plugin:path|extname", true, "main"},
    {"plugin:path|is_absolute", true, "main"},
    {"plugin:path|join", true, "main"},
    {"plugin:path|normalize", true, "main"},
    {"plugin:path|resolve", true, "main"},
    {"plugin:path|resolve_directory", true, "main"},
    {"plugin:resources|close", true, "main"},
    {"plugin:tray|get_by_id", true, "main"},
    {"plugin:tray|new", true, "main"},
    {"plugin:tray|remove_by_id", true, "main"},
    {"plugin:tray|set_icon", true, "main"},
    {"plugin:tray|set_icon_as_template", true, "main"},
    {"plugin:tray|set_icon_with_as_template", true, "main"},
    {"plugin:tray|set_menu", true, "main"},
    {"plugin:tray|set_show_menu_on_left_click", true, "main"},
    {"plugin:tray|set_temp_dir_path", true, "main"},
    {"plugin:tray|set_title", true, "main"},
    {"plugin:tray|set_tooltip", true, "main"},
    {"plugin:tray|set_visible", true, "main"},
    {"plugin:webview|get_all_webviews", true, "main"},
    {"plugin:webview|internal_toggle_devtools", true, "main"},
    {"plugin:webview|webview_position", true, "main"},
    {"plugin:webview|webview_size", true, "main"},
    {"plugin:window|activity_name", true, "main"},
    {"plugin:window|available_monitors", true, "main"},
    {"plugin:window|current_monitor", true, "main"},
    {"plugin:window|cursor_position", true, "main"},
    {"plugin:window|get_all_windows", true, "main"},
    {"plugin:window|hide", true, "main"},
    {"plugin:window|inner_position", true, "main"},
    {"plugin:window|inner_size", true, "main"},
    {"plugin:window|internal_toggle_maximize", true, "main"},
    {"plugin:window|is_always_on_top", true, "main"},
    {"plugin:window|is_closable", true, "main"},
    {"plugin:window|is_decorated", true, "main"},
    {"plugin:window|is_enabled", true, "main"},
    {"plugin:window|is_focused", true, "main"},
    {"plugin:window|is_fullscreen", true, "main"},
    {"plugin:window|is_maximizable", true, "main"},
    {"plugin:window|is_maximized", true, "main"},
    {"plugin:window|is_minimizable", true, "main"},
    {"plugin:window|is_minimized", true, "main"},
    {"plugin:window|is_resizable", true, "main"},
    {"plugin:window|is_visible", true, "main"},
    {"plugin:window|monitor_from_point", true, "main"},
    {"plugin:window|outer_position", true, "main"},
    {"plugin:window|outer_size", true, "main"},
    {"plugin:window|primary_monitor", true, "main"},
    {"plugin:window|scale_factor", true, "main"},
    {"plugin:window|scene_identifier", true, "main"},
    {"plugin:window|set_focus", true, "main"},
    {"plugin:window|show", true, "main"},
    {"plugin:window|start_dragging", true, "main"},
    {"plugin:window|theme", true, "main"},
    {"plugin:window|title", true, "main"},
}};

// Glob match of a window label; '*' matches any run, '?' one character.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Each step consumes one pattern character, so an empty pattern matches only empty text.
  if (pattern.empty()) return text.empty();
  // A star first tries to match nothing, then swallows one text character and stays in place.
  // Example: "m*" against "main" matches 'm', then "*" walks "ain", "in", "n" to "", where the
  // empty pattern meets empty text and succeeds.
  if (pattern[0] == '*')
    return glob_match(pattern.substr(1), text) || (!text.empty() && glob_match(pattern, text.substr(1)));
  // Past here the pattern begins with a literal or '?', and either one needs a text character.
  if (text.empty()) return false;
  // Characters compare exactly, so "Main" does not match "main".
  if (pattern[0] != '?' && pattern[0] != text[0]) return false;
  return glob_match(pattern.substr(1), text.substr(1));
}

}  // namespace

// lower_bound needs entries_ sorted by byte order of command, and it yields the first entry not
// below the name. Only an exact match is returned. Example: "plugin:window|sho" lands on
// "plugin:window|show", which differs, so the result is null.
const GrantEntry* PageGrant::find(std::string_view command) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), command,
                             [](const GrantEntry& e, std::string_view c) { return e.command < c; });
  return it != entries_.end() && it->command == command ? &*it : nullptr;
}

// Built on the first call and kept until exit. The span points at the static constexpr table, so
// the returned reference and its entries stay valid.
const PageGrant& page_grant() {
  static const PageGrant grant{kMainWindowGrant};
  return grant;
}

util::Result<void> check_page_command(const PageGrant& grant, std::string_view command, std::string_view window_label,
                                      bool own_origin) {
  // Only names with this prefix go to the grant. A bare "plugin:" is looked up and not found.
  if (command.starts_with("plugin:")) {
    const GrantEntry* entry = grant.find(command);
    // All three tests must pass. Every entry in this table is local_only, so a page from another
    // origin is refused every plugin command. Example: "plugin:window|show" from the own origin in
    // window "settings" is found, but "main" does not match "settings", so it is refused.
    if (entry && (own_origin || !entry->local_only) && glob_match(entry->window_pattern, window_label)) return {};
    return util::fail(std::string(command) + " not allowed. Command not found in the grant of window " +
                      std::string(window_label));
  }
  // The window label plays no part for these names; only the origin decides.
  if (own_origin) return {};
  return util::fail(std::string(command) + " not allowed on this origin");
}

}  // namespace context
