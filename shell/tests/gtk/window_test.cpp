// The window "main" as the application configures it: hidden at start, its size and hints,
// show and focus from any thread, and close requests that never destroy it.

#include <gtest/gtest.h>

#include <thread>

#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"

// X11's headers define macros such as None that clash with GoogleTest's names: they come last.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xutil.h>
// clang-format on

namespace gtk_test {
namespace {

struct WindowFacts {
  bool visible = false;
  bool resizable = true;
  std::string title;
  int width = 0;
  int height = 0;
  bool skip_taskbar = false;
  bool skip_pager = false;
  bool maximize_decoration = true;
};

// Whether the window manager is told the window has exactly one size: equal minimum and
// maximum size hints of 380x480 (read back from the X server).
bool fixed_size_hinted(GtkWindow* window) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  XSizeHints hints{};
  long supplied = 0;
  if (!XGetWMNormalHints(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &hints, &supplied)) return false;
  return (hints.flags & PMinSize) && (hints.flags & PMaxSize) && hints.min_width == 380 && hints.min_height == 480 &&
         hints.max_width == 380 && hints.max_height == 480;
}

class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.assets = {{"/index.html", kTestPage}};
    harness_ = std::make_unique<PageHarness>(std::move(options));
    ASSERT_EQ(harness_->start_error(), "");
  }

  WindowFacts facts() {
    WindowFacts f;
    harness_->on_main([&] {
      GtkWindow* window = harness_->main_window().gtk_window();
      f.visible = gtk_widget_get_visible(GTK_WIDGET(window));
      f.resizable = !fixed_size_hinted(window);
      f.title = gtk_window_get_title(window);
      GtkWidget* view = GTK_WIDGET(harness_->main_window().webview());
      f.width = gtk_widget_get_allocated_width(view);
      f.height = gtk_widget_get_allocated_height(view);
      f.skip_taskbar = gtk_window_get_skip_taskbar_hint(window);
      f.skip_pager = gtk_window_get_skip_pager_hint(window);
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
      GdkWMDecoration decorations{};
      if (gdk && gdk_window_get_decorations(gdk, &decorations))
        f.maximize_decoration =
            (decorations & GDK_DECOR_ALL) ? !(decorations & GDK_DECOR_MAXIMIZE) : (decorations & GDK_DECOR_MAXIMIZE);
    });
    return f;
  }

  // Shows the window the way the shell does: from another thread, show then focus.
  void show_from_worker() {
    std::thread([&] {
      auto window = harness_->app().get_window("main");
      ASSERT_TRUE(window);
      EXPECT_TRUE(window->show());
      EXPECT_TRUE(window->set_focus());
    }).join();
  }

  std::unique_ptr<PageHarness> harness_;
};

TEST_F(WindowTest, StartsHiddenWithTheConfiguredTitleAndFixedSize) {
  WindowFacts start = facts();
  EXPECT_FALSE(start.visible);
  EXPECT_FALSE(harness_->app().get_window("main")->is_visible());
  EXPECT_EQ(start.title, "Corvella quillet");
  EXPECT_EQ(harness_->app().get_window("other"), nullptr);

  show_from_worker();
  EXPECT_TRUE(harness_->app().get_window("main")->is_visible());
  ASSERT_TRUE(wait_until([&] {
    WindowFacts f = facts();
    return f.width == 380 && f.height == 480;
  })) << "inner size "
      << facts().width << "x" << facts().height;
  WindowFacts shown = facts();
  EXPECT_TRUE(shown.visible);
  EXPECT_FALSE(shown.maximize_decoration);
  EXPECT_FALSE(shown.resizable) << "the window manager should see one fixed size";
  EXPECT_EQ(harness_->value_of("return [innerWidth, innerHeight];"), PageValue::parse("[380,480]"));
  EXPECT_EQ(harness_->value_of("return await __HOST_API__.invoke('plugin:window|is_visible', {});"), true);
}

TEST_F(WindowTest, CloseRequestReachesHandlersAndNeverDestroysTheWindow) {
  struct Case {
    bool prevent;
    bool visible_after;
  };
  auto window = harness_->app().get_window("main");
  std::atomic<int> requests{0};
  std::atomic<bool> prevent{false};
  window->on_window_event([&](host::WindowEvent& event) {
    if (event.kind() != host::WindowEventKind::CloseRequested) return;
    ++requests;
    if (prevent) event.prevent_close();
  });
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    show_from_worker();
    prevent = c.prevent;
    int before = requests;
    harness_->on_main([&] { gtk_window_close(harness_->main_window().gtk_window()); });
    ASSERT_TRUE(wait_until([&] { return requests > before; }));
    EXPECT_EQ(facts().visible, c.visible_after) << "prevent " << c.prevent;
    EXPECT_EQ(window->is_visible(), c.visible_after);
  }
  // Still the same live window: it shows again and its page still answers.
  show_from_worker();
  EXPECT_TRUE(facts().visible);
  EXPECT_EQ(harness_->value_of("return document.title;"), "Corvella quillet");
}

TEST_F(WindowTest, AccessoryPolicyKeepsTheWindowOutOfTaskbarAndPager) {
  EXPECT_FALSE(facts().skip_taskbar);
  std::thread([&] {
    EXPECT_TRUE(
        harness_->app().run_on_main_sync([&] { EXPECT_TRUE(harness_->app().backend().set_accessory_policy()); }));
  }).join();
  WindowFacts f = facts();
  EXPECT_TRUE(f.skip_taskbar);
  EXPECT_TRUE(f.skip_pager);
}

}  // namespace
}  // namespace gtk_test
