/*
 * Checks the table of commands the page may call and the gate that applies it. The table must hold
 * 96 entries, strictly sorted, each for local pages of the window labelled main, and find must
 * return the stored entry itself. The exact list and the per-plugin counts pin its contents.
 * check_page_command takes the table, a command name, the calling window's label and whether the
 * call comes from the program's own origin, and its result either passes or carries an error that
 * names the command. Besides the granted commands, three commands of the program itself pass from
 * the own origin in any window.
 */
#include "context/page_grant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

namespace context {
namespace {

// The window pattern is compared as the literal text main, so no entry may use a wider or
// different pattern.
TEST(PageGrant, HoldsTheNinetySixCommandsSortedForLocalPagesOfMain) {
  auto entries = page_grant().entries();
  ASSERT_EQ(entries.size(), 96u);
  // adjacent_find looks for the first pair of neighbours where a is not below b. Finding none
  // means strictly ascending order, which also rules out duplicate commands.
  EXPECT_TRUE(std::adjacent_find(entries.begin(), entries.end(),
                                 [](const GrantEntry& a, const GrantEntry& b) { return !(a.command < b.command); }) ==
              entries.end())
      << "entries must be strictly sorted";
  // Each entry is checked on its own, and every message carries the command, so a failure names
  // the offending entry.
  for (const GrantEntry& e : entries) {
    EXPECT_TRUE(e.command.starts_with("plugin:")) << e.command;
    EXPECT_TRUE(e.local_only) << e.command;
    EXPECT_EQ(e.window_pattern, "main") << e.command;
    // find must return the address of the entry inside entries, not an equal copy, so lookups
    // point into the same table that is iterated.
    EXPECT_EQ(page_grant().find(e.command), &e) << e.command;
  }
}

// The granted commands by name, as the page's permissions fix them, in the grant's order.
TEST(PageGrant, GrantsExactlyTheseCommands) {
  // The list is in the grant's sorted order. Adding, removing or renaming a grant changes this
  // list, the count of 96 in the first test and the per-plugin counts below, so all three must be
  // edited together.
  const std::vector<std::string> expected = {
      // app
      "plugin:app|bundle_type",
      "plugin:app|identifier",
      "plugin:app|name",
      "plugin:app|register_listener",
      "plugin:app|remove_listener",
      "plugin:app|shell_version",
      "plugin:app|supports_multiple_windows",
      "plugin:app|version",
      // event
      "plugin:event|emit",
      "plugin:event|emit_to",
      "plugin:event|listen",
      "plugin:event|unlisten",
      // image
      "plugin:image|from_bytes",
      "plugin:image|from_path",
      "plugin:image|new",
      "plugin:image|rgba",
      "plugin:image|size",
      // menu
      "plugin:menu|append",
      "plugin:menu|create_default",
      "plugin:menu|get",
      "plugin:menu|insert",
      "plugin:menu|is_checked",
      "plugin:menu|is_enabled",
      "plugin:menu|items",
      "plugin:menu|new",
      "plugin:menu|popup",
      "plugin:menu|prepend",
      "plugin:menu|remove",
      "plugin:menu|remove_at",
      "plugin:menu|set_accelerator",
      "plugin:menu|set_as_app_menu",
      "plugin:menu|set_as_help_menu_for_nsapp",
      "plugin:menu|set_as_window_menu",
      "plugin:menu|set_as_windows_menu_for_nsapp",
      "plugin:menu|set_checked",
      "plugin:menu|set_enabled",
      "plugin:menu|set_icon",
      "plugin:menu|set_text",
      "plugin:menu|text",
      // path
      "plugin:path|basename",
      "plugin:path|dirname",
      "plugin:path|extname",
      "plugin:path|is_absolute",
      "plugin:path|join",
      "plugin:path|normalize",
      "plugin:path|resolve",
      "plugin:path|resolve_directory",
      // resources
      "plugin:resources|close",
      // tray
      "plugin:tray|get_by_id",
      "plugin:tray|new",
      "plugin:tray|remove_by_id",
      "plugin:tray|set_icon",
      "plugin:tray|set_icon_as_template",
      "plugin:tray|set_icon_with_as_template",
      "plugin:tray|set_menu",
      "plugin:tray|set_show_menu_on_left_click",
      "plugin:tray|set_temp_dir_path",
      "plugin:tray|set_title",
      "plugin:tray|set_tooltip",
      "plugin:tray|set_visible",
      // webview
      "plugin:webview|get_all_webviews",
      "plugin:webview|internal_toggle_devtools",
      "plugin:webview|webview_position",
      "plugin:webview|webview_size",
      // window
      "plugin:window|activity_name",
      "plugin:window|available_monitors",
      "plugin:window|current_monitor",
      "plugin:window|cursor_position",
      "plugin:window|get_all_windows",
      "plugin:window|hide",
      "plugin:window|inner_position",
      "plugin:window|inner_size",
      "plugin:window|internal_toggle_maximize",
      "plugin:window|is_always_on_top",
      "plugin:window|is_closable",
      "plugin:window|is_decorated",
      "plugin:window|is_enabled",
      "plugin:window|is_focused",
      "plugin:window|is_fullscreen",
      "plugin:window|is_maximizable",
      "plugin:window|is_maximized",
      "plugin:window|is_minimizable",
      "plugin:window|is_minimized",
      "plugin:window|is_resizable",
      "plugin:window|is_visible",
      "plugin:window|monitor_from_point",
      "plugin:window|outer_position",
      "plugin:window|outer_size",
      "plugin:window|primary_monitor",
      "plugin:window|scale_factor",
      "plugin:window|scene_identifier",
      "plugin:window|set_focus",
      "plugin:window|show",
      "plugin:window|start_dragging",
      "plugin:window|theme",
      "plugin:window|title",
  };
  // Comparing whole vectors checks names and order at once, and gtest reports where they differ.
  std::vector<std::string> granted;
  for (const GrantEntry& e : page_grant().entries()) granted.emplace_back(e.command);
  EXPECT_EQ(granted, expected);
}

TEST(PageGrant, GrantedCommandsPerPlugin) {
  struct Row {
    std::string_view plugin;
    std::size_t count;
  };
  // The counts add up to the 96 entries: 8+4+5+22+8+1+12+4+32 = 96. A command moved between
  // plugins breaks two rows here even when the total still matches.
  for (const Row& row : {Row{"app", 8}, Row{"event", 4}, Row{"image", 5}, Row{"menu", 22}, Row{"path", 8},
                         Row{"resources", 1}, Row{"tray", 12}, Row{"webview", 4}, Row{"window", 32}}) {
    std::string prefix = "plugin:" + std::string(row.plugin) + "|";
    auto n = std::count_if(page_grant().entries().begin(), page_grant().entries().end(),
                           [&](const GrantEntry& e) { return e.command.starts_with(prefix); });
    EXPECT_EQ(static_cast<std::size_t>(n), row.count) << row.plugin;
  }
}

// One row of the gate's table: the command and window label sent, whether the call comes from the
// program's own origin, and whether it must pass.
struct Call {
  std::string_view name;  // the case's name in the test report
  std::string_view command;
  std::string_view window;
  bool own_origin;
  bool passes;
};

// Also what the test report shows of a case's parameter, so its name stays the same between builds.
void PrintTo(const Call& call, std::ostream* os) { *os << call.name; }

// Each Call value becomes its own named test through the instantiation below.
class PageCommandGate : public ::testing::TestWithParam<Call> {};

// The same check runs for granted commands, refused ones and the program's own commands, so the
// gate's one entry point decides all of them.
TEST_P(PageCommandGate, Decides) {
  const Call& call = GetParam();
  auto result = check_page_command(page_grant(), call.command, call.window, call.own_origin);
  // A refusal must name the refused command in its error, so a log line shows what was blocked.
  EXPECT_EQ(result.ok(), call.passes);
  if (!result.ok()) {
    EXPECT_NE(result.error().find(call.command), std::string::npos) << result.error();
  }
}

// Matching is exact. A different case, a trailing blank, an empty command part, and a window label
// that is a prefix or an extension of main are all refused. ipc_call, get_ipc and
// active_server_cmd pass from the own origin even in another window, but never from a foreign
// origin. The name generator returns call.name, so every name must be unique and made only of
// letters, digits and underscores, as gtest requires of generated test names.
INSTANTIATE_TEST_SUITE_P(Calls, PageCommandGate,
                         ::testing::Values(
                             // what the page itself sends
                             Call{"WindowShow", "plugin:window|show", "main", true, true},
                             Call{"EventListen", "plugin:event|listen", "main", true, true},
                             Call{"WindowStartDragging", "plugin:window|start_dragging", "main", true, true},
                             Call{"WindowToggleMaximize", "plugin:window|internal_toggle_maximize", "main", true, true},
                             // window actions outside the grant
                             Call{"WindowCloseRefused", "plugin:window|close", "main", true, false},
                             Call{"WindowSetSizeRefused", "plugin:window|set_size", "main", true, false},
                             Call{"WindowSetTitleRefused", "plugin:window|set_title", "main", true, false},
                             // launch-at-login and update commands stay with the tray menu
                             Call{"AutostartEnableRefused", "plugin:autostart|enable", "main", true, false},
                             Call{"AutostartDisableRefused", "plugin:autostart|disable", "main", true, false},
                             Call{"AutostartIsEnabledRefused", "plugin:autostart|is_enabled", "main", true, false},
                             Call{"UpdaterCheckRefused", "plugin:updater|check", "main", true, false},
                             Call{"UpdaterInstallRefused", "plugin:updater|download_and_install", "main", true, false},
                             // names match whole and with their case
                             Call{"PluginInOtherCaseRefused", "plugin:Window|show", "main", true, false},
                             Call{"CommandInOtherCaseRefused", "plugin:window|Show", "main", true, false},
                             Call{"TrailingBlankRefused", "plugin:window|show ", "main", true, false},
                             Call{"EmptyCommandRefused", "plugin:window|", "main", true, false},
                             Call{"BarePrefixRefused", "plugin:", "main", true, false},
                             // a granted command from another window or a foreign page
                             Call{"OtherWindowRefused", "plugin:window|show", "other", true, false},
                             Call{"WindowLabelPrefixRefused", "plugin:window|show", "mai", true, false},
                             Call{"WindowLabelExtendedRefused", "plugin:window|show", "main2", true, false},
                             Call{"EmptyWindowLabelRefused", "plugin:window|show", "", true, false},
                             Call{"ForeignOriginRefused", "plugin:window|show", "main", false, false},
                             // the program's own commands: own origin in any window, never from elsewhere
                             Call{"OwnIpcCall", "ipc_call", "main", true, true},
                             Call{"OwnGetIpc", "get_ipc", "main", true, true},
                             Call{"OwnActiveServer", "active_server_cmd", "main", true, true},
                             Call{"OwnIpcCallInOtherWindow", "ipc_call", "other", true, true},
                             Call{"ForeignIpcCallRefused", "ipc_call", "main", false, false},
                             Call{"ForeignGetIpcRefused", "get_ipc", "main", false, false},
                             Call{"ForeignActiveServerRefused", "active_server_cmd", "main", false, false}),
                         [](const ::testing::TestParamInfo<Call>& info) { return std::string(info.param.name); });

// Runs every table entry through the gate three ways. It passes from main with the own origin, and
// changing only the window or only the origin refuses it.
TEST(PageCommandGate, EveryGrantedCommandOnlyForMainAndOwnOrigin) {
  for (const GrantEntry& e : page_grant().entries()) {
    EXPECT_TRUE(check_page_command(page_grant(), e.command, "main", true).ok()) << e.command;
    EXPECT_FALSE(check_page_command(page_grant(), e.command, "other", true).ok()) << e.command;
    EXPECT_FALSE(check_page_command(page_grant(), e.command, "main", false).ok()) << e.command;
  }
}

}  // namespace
}  // namespace context
