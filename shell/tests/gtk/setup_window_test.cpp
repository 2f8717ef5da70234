// The application's own set-up on the real GTK host with the real embedded page: the window keeps
// its page across close and "Open setup…", and the page pairs with the stand-in sidecar.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/commands.hpp"
#include "app/settings_file.hpp"
#include "app/setup.hpp"
#include "app/sidecar/supervisor.hpp"
#include "gtk/page_harness.hpp"
#include "host/gtk/tray/menu_events.hpp"
#include "support/read_file.hpp"
#include "support/temp_home.hpp"

// X11's headers define macros such as None that clash with GoogleTest's names: they come last.
#include <gdk/gdkx.h>  // NOLINT(build/include_order)

namespace gtk_test {
namespace {

std::string embedded_page() {
  auto page = test_support::read_file(std::string(QUILLET_BINARY_DIR) + "/generated/ui/index.html");
  return page ? page.value() : std::string();
}

struct SetupOptions {
  bool real_sidecar = false;
};

HarnessOptions app_options(const app::SharedRef& shared, SetupOptions setup) {
  HarnessOptions options;
  options.assets = {{"/index.html", embedded_page()}};
  options.command_handler = app::dispatch_command;
  options.configure = [shared, setup](host::Builder& builder) {
    builder.manage<app::Shared>(shared).setup([shared, setup](host::App& app) {
      app::SetupServices services{
          [setup](host::AppHandle a, app::SharedRef s) {
            if (setup.real_sidecar) app::spawn_sidecar(std::move(a), std::move(s));
          },
          [](host::AppHandle) {},
          [](app::SharedRef, app::StatusItems) {},
      };
      return app::app_setup(shared, app, services);
    });
  };
  return options;
}

bool window_visible(PageHarness& harness) {
  bool visible = false;
  harness.on_main([&] { visible = gtk_widget_get_visible(GTK_WIDGET(harness.main_window().gtk_window())); });
  return visible;
}

TEST(SetupWindow, CloseHidesAndOpenSetupBringsBackTheSamePage) {
  test_support::TempHome home;  // not paired: the window shows at start
  auto shared = std::make_shared<app::Shared>();
  PageHarness harness(app_options(shared, {}));
  ASSERT_EQ(harness.start_error(), "");
  ASSERT_TRUE(wait_until([&] { return window_visible(harness); }));

  harness.value_of("window.keptAcrossClose = 'still here'; return true;");
  harness.on_main([&] { gtk_window_close(harness.main_window().gtk_window()); });
  EXPECT_TRUE(wait_until([&] { return !window_visible(harness); }));

  util::Result<void> clicked;
  harness.on_main([&] { clicked = host::gtk::activate_menu_item("open"); });
  ASSERT_TRUE(clicked) << clicked.error();
  EXPECT_TRUE(wait_until([&] { return window_visible(harness); }));
  EXPECT_EQ(harness.value_of("return window.keptAcrossClose;"), "still here");
  shared->quit_and_kill_sidecar();
}

TEST(SetupWindow, PairsWithTheStandInSidecarThroughThePage) {
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  test_support::TempHome home;
  auto shared = std::make_shared<app::Shared>();
  PageHarness harness(app_options(shared, {.real_sidecar = true}));
  ASSERT_EQ(harness.start_error(), "");
  ASSERT_TRUE(wait_until([&] { return shared->ipc().has_value(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return window_visible(harness); }));

  // Real key presses into the page's field, then Enter, as a user would type them.
  const std::string window_id =
      std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(harness.main_window().gtk_window()))));
  harness.value_of("document.getElementById('code').focus(); return true;");
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window_id + " type --delay 30 12345678").c_str()), 0);
  EXPECT_TRUE(
      wait_until([&] { return harness.value_of("return document.getElementById('code').value;") == "1234 5678"; }));
  ASSERT_EQ(std::system("xdotool key Return"), 0);

  EXPECT_TRUE(wait_until(
      [&] {
        return harness.value_of(
                   "return document.getElementById('pairform').hidden && "
                   "document.getElementById('stateTitle').textContent;") == "Connected";
      },
      20s));
  EXPECT_EQ(harness.value_of("return document.getElementById('statustext').textContent;"), "Connected");
  EXPECT_TRUE(app::is_paired(app::read_config_value(app::read_text_file(home.data_folder() / "config.json"))));

  // The output reader holds the application until the killed sidecar's output ends; the App must
  // go away on the GUI thread, with the harness, not on that reader.
  long held_before_start = harness.app().handle().use_count() - 1;
  shared->quit_and_kill_sidecar();
  EXPECT_TRUE(wait_until([&] { return harness.app().handle().use_count() - 1 < held_before_start; }));
}

TEST(SetupWindow, PageKeepsItsTwoSecondRhythmWhileTheWindowIsHidden) {
  test_support::TempHome home;
  std::atomic<int> polls{0};
  HarnessOptions options;
  options.assets = {{"/index.html", embedded_page()}};
  options.command_handler = [&polls](host::Invocation& call) {
    if (call.command() == "active_server_cmd") {
      call.resolve("\"https://bridge.corvella.com\"");
      return true;
    }
    if (call.command() != "ipc_call") return false;
    if (call.args().value("path", "") == "/status") ++polls;
    call.resolve(R"({"state":"online","server":"https://bridge.corvella.com"})");
    return true;
  };
  PageHarness harness(std::move(options));
  ASSERT_EQ(harness.start_error(), "");
  // Shown once and closed, as a user leaves it: from then on the page runs hidden.
  harness.on_main([&] { gtk_widget_show(GTK_WIDGET(harness.main_window().gtk_window())); });
  ASSERT_TRUE(wait_until([&] { return window_visible(harness); }));
  harness.on_main([&] { gtk_window_close(harness.main_window().gtk_window()); });
  ASSERT_TRUE(wait_until([&] { return !window_visible(harness); }));
  ASSERT_TRUE(wait_until([&] { return polls.load() > 0; }));

  // Every 2 s gives 15 polls in 30 s; throttled timers of a hidden page give about 10.
  int before = polls.load();
  std::this_thread::sleep_for(30s);
  int counted = polls.load() - before;
  EXPECT_GE(counted, 14);
  EXPECT_LE(counted, 16);
}

}  // namespace
}  // namespace gtk_test
