#include "context/page_grant.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace context {
namespace {

TEST(PageGrant, HoldsTheNinetySixCommandsSortedForLocalPagesOfMain) {
  auto entries = page_grant().entries();
  ASSERT_EQ(entries.size(), 96u);
  EXPECT_TRUE(std::adjacent_find(entries.begin(), entries.end(),
                                 [](const GrantEntry& a, const GrantEntry& b) { return !(a.command < b.command); }) ==
              entries.end())
      << "entries must be strictly sorted";
  for (const GrantEntry& e : entries) {
    EXPECT_TRUE(e.command.starts_with("plugin:")) << e.command;
    EXPECT_TRUE(e.local_only) << e.command;
    EXPECT_EQ(e.window_pattern, "main") << e.command;
    EXPECT_EQ(page_grant().find(e.command), &e) << e.command;
  }
}

TEST(PageGrant, GrantedCommandsPerPlugin) {
  struct Row {
    std::string_view plugin;
    std::size_t count;
  };
  for (const Row& row : {Row{"app", 8}, Row{"event", 4}, Row{"image", 5}, Row{"menu", 22}, Row{"path", 8},
                         Row{"resources", 1}, Row{"tray", 12}, Row{"webview", 4}, Row{"window", 32}}) {
    std::string prefix = "plugin:" + std::string(row.plugin) + "|";
    auto n = std::count_if(page_grant().entries().begin(), page_grant().entries().end(),
                           [&](const GrantEntry& e) { return e.command.starts_with(prefix); });
    EXPECT_EQ(static_cast<std::size_t>(n), row.count) << row.plugin;
  }
}

struct Call {
  std::string_view command;
  std::string_view window;
  bool own_origin;
  bool passes;
};

class PageCommandGate : public ::testing::TestWithParam<Call> {};

TEST_P(PageCommandGate, Decides) {
  const Call& call = GetParam();
  auto result = check_page_command(page_grant(), call.command, call.window, call.own_origin);
  EXPECT_EQ(result.ok(), call.passes);
  if (!result.ok()) {
    EXPECT_NE(result.error().find(call.command), std::string::npos) << result.error();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, PageCommandGate,
    ::testing::Values(
        // what the page itself sends
        Call{"plugin:window|show", "main", true, true}, Call{"plugin:event|listen", "main", true, true},
        Call{"plugin:window|start_dragging", "main", true, true},
        Call{"plugin:window|internal_toggle_maximize", "main", true, true},
        // window actions outside the grant
        Call{"plugin:window|close", "main", true, false}, Call{"plugin:window|set_size", "main", true, false},
        Call{"plugin:window|set_title", "main", true, false},
        // launch-at-login and update commands stay with the tray menu
        Call{"plugin:autostart|enable", "main", true, false}, Call{"plugin:autostart|disable", "main", true, false},
        Call{"plugin:autostart|is_enabled", "main", true, false}, Call{"plugin:updater|check", "main", true, false},
        Call{"plugin:updater|download_and_install", "main", true, false},
        // names match whole and with their case
        Call{"plugin:Window|show", "main", true, false}, Call{"plugin:window|Show", "main", true, false},
        Call{"plugin:window|show ", "main", true, false}, Call{"plugin:window|", "main", true, false},
        Call{"plugin:", "main", true, false},
        // a granted command from another window or a foreign page
        Call{"plugin:window|show", "other", true, false}, Call{"plugin:window|show", "mai", true, false},
        Call{"plugin:window|show", "main2", true, false}, Call{"plugin:window|show", "", true, false},
        Call{"plugin:window|show", "main", false, false},
        // the program's own commands: own origin in any window, never from elsewhere
        Call{"ipc_call", "main", true, true}, Call{"get_ipc", "main", true, true},
        Call{"active_server_cmd", "main", true, true}, Call{"ipc_call", "other", true, true},
        Call{"ipc_call", "main", false, false}, Call{"get_ipc", "main", false, false},
        Call{"active_server_cmd", "main", false, false}));

TEST(PageCommandGate, EveryGrantedCommandOnlyForMainAndOwnOrigin) {
  for (const GrantEntry& e : page_grant().entries()) {
    EXPECT_TRUE(check_page_command(page_grant(), e.command, "main", true).ok()) << e.command;
    EXPECT_FALSE(check_page_command(page_grant(), e.command, "other", true).ok()) << e.command;
    EXPECT_FALSE(check_page_command(page_grant(), e.command, "main", false).ok()) << e.command;
  }
}

}  // namespace
}  // namespace context
