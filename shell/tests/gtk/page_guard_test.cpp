// The window "main" keeps its page for the life of the process: navigation to any other address,
// even of the application's own origin (a link, a script, a file or address dropped on the
// window), and new windows are refused in the real webview.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "gtk/drag_source.hpp"
#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"
#include "support/temp_folder.hpp"

// X11's headers define macros such as None that clash with GoogleTest's names: they come last.
// clang-format off
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
// clang-format on

namespace gtk_test {
namespace {

using Json = PageValue;

struct Navigation {
  std::string uri;
  WebKitPolicyDecisionType type;
  bool operator==(const Navigation&) const = default;
};

Navigation navigation_of(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return {"", type};
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return {uri ? uri : "", type};
}

// Sees every policy question the webview asks (an emission hook runs before any handler) and,
// through a handler connected after the window's own, every one the window let through.
class PolicyLog {
 public:
  void attach(WebKitWebView* view) {
    view_ = view;
    signal_ = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
    hook_ = g_signal_add_emission_hook(signal_, 0, &PolicyLog::on_asked, this, nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&PolicyLog::on_passed), this);
  }
  void detach() {
    g_signal_remove_emission_hook(signal_, hook_);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  bool asked(const Navigation& n) const { return contains(asked_, n); }
  bool passed(const Navigation& n) const { return contains(passed_, n); }

 private:
  bool contains(const std::vector<Navigation>& list, const Navigation& n) const {
    std::lock_guard lock(mutex_);
    return std::find(list.begin(), list.end(), n) != list.end();
  }
  static gboolean on_asked(GSignalInvocationHint*, guint, const GValue* params, gpointer self) {
    auto* log = static_cast<PolicyLog*>(self);
    auto* decision = WEBKIT_POLICY_DECISION(g_value_get_object(&params[1]));
    auto type = static_cast<WebKitPolicyDecisionType>(g_value_get_enum(&params[2]));
    std::lock_guard lock(log->mutex_);
    log->asked_.push_back(navigation_of(decision, type));
    return TRUE;
  }
  static gboolean on_passed(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
    auto* log = static_cast<PolicyLog*>(self);
    std::lock_guard lock(log->mutex_);
    log->passed_.push_back(navigation_of(decision, type));
    return FALSE;
  }

  WebKitWebView* view_ = nullptr;
  guint signal_ = 0;
  gulong hook_ = 0;
  mutable std::mutex mutex_;
  std::vector<Navigation> asked_;
  std::vector<Navigation> passed_;
};

class PageGuardTest : public testing::Test {
 protected:
  void SetUp() override {
    HarnessOptions options;
    options.assets = {{"/index.html", kTestPage}};
    options.command_handler = [](host::Invocation& invocation) {
      if (invocation.command() != "ping") return false;
      invocation.resolve("\"pong\"");
      return true;
    };
    harness_ = std::make_unique<PageHarness>(std::move(options));
    ASSERT_EQ(harness_->start_error(), "");
    harness_->on_main([&] { log_.attach(harness_->main_window().webview()); });
  }
  void TearDown() override {
    if (harness_->start_error().empty()) harness_->on_main([&] { log_.detach(); });
  }

  // Runs `script`, which asks for `expected`, and waits until the webview has decided on it.
  void ask(const std::string& script, const Navigation& expected) {
    harness_->value_of(script);
    ASSERT_TRUE(wait_until([&] { return log_.asked(expected); })) << "never asked for " << expected.uri;
  }

  // The page that was loaded at start, still in place and still talking to the shell.
  void expect_page_in_place(int marker) {
    Json page = harness_->value_of(
        "return { href: location.href, marker: window.marker, content: document.getElementById('content').textContent,"
        " answer: await __HOST_BRIDGE__.invoke('ping', {}) };");
    EXPECT_EQ(page, (Json{{"href", "quillet://localhost/index.html"},
                          {"marker", marker},
                          {"content", "test page"},
                          {"answer", "pong"}}));
  }

  std::unique_ptr<PageHarness> harness_;
  PolicyLog log_;
};

TEST_F(PageGuardTest, NavigationToAnyOtherAddressIsRefused) {
  // The page's own script, and the host's own load, which is how WebKit opens a file or address
  // dropped on it. WebKit itself keeps a page from opening file:// addresses; the host it lets.
  enum class From { Script, Host };
  struct Case {
    std::string target;
    From from;
  };
  const Case cases[] = {
      {"http://foreign.invalid/", From::Script},
      {"about:blank", From::Script},
      {"data:text/html,<p>x</p>", From::Script},
      // Its own origin serves a not-found error, or the page again as a new document, at these.
      {"quillet://localhost/nothing-here", From::Script},
      {"quillet://localhost/", From::Script},
      {"quillet://localhost/index.html?again", From::Script},
      {"file:///etc/hostname", From::Host},
      {"quillet://localhost/nothing-here", From::Host},
  };
  int marker = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + (c.from == From::Host ? " from the host" : " from the page"));
    const Navigation navigation{c.target, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
    harness_->value_of("window.marker = " + std::to_string(++marker) + ";");
    if (c.from == From::Script) {
      ask("location.href = " + util::json_quote(c.target) + ";", navigation);
    } else {
      harness_->on_main([&] { webkit_web_view_load_uri(harness_->main_window().webview(), c.target.c_str()); });
      ASSERT_TRUE(wait_until([&] { return log_.asked(navigation); })) << "never asked for " << c.target;
    }
    EXPECT_FALSE(log_.passed(navigation));
    expect_page_in_place(marker);
  }

  const Navigation link{"http://foreign.invalid/link", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  ask("const a = document.createElement('a'); a.href = " + util::json_quote(link.uri) +
          "; document.body.append(a); a.click(); a.remove();",
      link);
  EXPECT_FALSE(log_.passed(link));
  expect_page_in_place(marker);
}

// Whether the X server shows `window`, and where the middle of its page is on the screen. GUI thread.
bool shown_on_screen(host::gtk::HostWindow& window, ScreenPoint& page_middle) {
  GtkWidget* view = GTK_WIDGET(window.webview());
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  if (!gdk || !GDK_IS_X11_WINDOW(gdk)) return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(gdk), GDK_WINDOW_XID(gdk), &attributes) ||
      attributes.map_state != IsViewable)
    return false;
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gdk, &x, &y);
  int in_x = 0;
  int in_y = 0;
  gtk_widget_translate_coordinates(view, GTK_WIDGET(window.gtk_window()), gtk_widget_get_allocated_width(view) / 2,
                                   gtk_widget_get_allocated_height(view) / 2, &in_x, &in_y);
  page_middle = {x + in_x, y + in_y};
  return true;
}

// Text in UTF-16, little-endian, as Mozilla's URL target carries it.
std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// A real drag from another program's window onto the page, by the X pointer: WebKit opens a
// dropped file or address in the page's place, and a drop of an address of the page's own origin
// used to replace it with a not-found error for good.
TEST_F(PageGuardTest, NothingDroppedOnTheWindowTakesThePagesPlace) {
  test_support::TempFolder folder;
  const auto file = folder.path() / "dropped.txt";
  std::ofstream(file) << "dropped file";
  const std::string file_uri = "file://" + file.string();
  const std::string own = "quillet://localhost/nothing-here";
  struct Drop {
    std::string target;
    std::string bytes;
    std::string opens;  // the address WebKit would open for it
  };
  const Drop drops[] = {
      {"text/uri-list", file_uri + "\r\n", file_uri},
      {"_NETSCAPE_URL", own, own},
      {"text/x-moz-url", utf16(own + "\nnothing here"), own},
      {"text/plain", own, own},
  };

  ScreenPoint page;
  harness_->on_main([&] { gtk_widget_show(GTK_WIDGET(harness_->main_window().gtk_window())); });
  ASSERT_TRUE(wait_until([&] {
    bool shown = false;
    harness_->on_main([&] { shown = shown_on_screen(harness_->main_window(), page); });
    return shown;
  }));
  harness_->value_of("window.marker = 11;");

  for (const auto& drop : drops) {
    SCOPED_TRACE(drop.target);
    const Navigation opens{drop.opens, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
    DragOutcome outcome = DragSource(drop.target, drop.bytes, {700, 200}).drag_to(page);
    ASSERT_EQ(outcome.stalled, "");
    // The window answered every position over the page, and took nothing.
    EXPECT_GE(outcome.answers, 2);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_FALSE(outcome.dropped);
    if (outcome.dropped && wait_until([&] { return log_.asked(opens); })) {
      // A drop the window took is followed to its end before the page is looked at: the address
      // it opens, once let through, replaces the page a moment later.
      harness_->on_main([] {});  // the policy question has been answered by now
      if (log_.passed(opens))
        wait_until([&] {
          std::string shown;
          harness_->on_main([&] { shown = webkit_web_view_get_uri(harness_->main_window().webview()); });
          return shown == drop.opens;
        });
    }
    EXPECT_FALSE(log_.asked(opens));
    expect_page_in_place(11);
  }
}

TEST_F(PageGuardTest, NewWindowsAreRefused) {
  auto toplevels = [&] {
    guint count = 0;
    harness_->on_main([&] {
      GList* all = gtk_window_list_toplevels();
      count = g_list_length(all);
      g_list_free(all);
    });
    return count;
  };
  // Without a user's click WebKit blocks a script's new window before asking; allowing that here
  // makes it ask, as a click would.
  harness_->on_main([&] {
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(harness_->main_window().webview()), TRUE);
  });
  const guint before = toplevels();
  harness_->value_of("window.marker = 3;");
  // A script's window.open goes straight to the view's "create" signal, which gives it no view.
  harness_->value_of("window.opened = window.open('quillet://localhost/index.html?opened');");
  const Navigation blank{"http://foreign.invalid/", WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION};
  ask("const a = document.createElement('a'); a.href = 'http://foreign.invalid/'; a.target = '_blank';"
      "document.body.append(a); a.click();",
      blank);
  EXPECT_FALSE(log_.passed(blank));
  EXPECT_EQ(harness_->value_of("return window.opened === null;"), true);
  EXPECT_EQ(toplevels(), before);
  expect_page_in_place(3);
}

TEST_F(PageGuardTest, ItsOwnPageStaysOpen) {
  const Navigation own{"quillet://localhost/index.html", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  harness_->value_of("window.marker = 5;");
  ASSERT_TRUE(harness_->load_uri(own.uri));
  EXPECT_TRUE(log_.passed(own));
  // Loaded again, as a new document.
  EXPECT_EQ(harness_->value_of("return [location.href, window.marker === undefined];"), Json({own.uri, true}));

  const Navigation fragment{own.uri + "#code", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  harness_->value_of("window.marker = 6;");
  ask("location.hash = 'code';", fragment);
  EXPECT_TRUE(wait_until([&] { return harness_->value_of("return location.href;") == fragment.uri; }));
  EXPECT_TRUE(log_.passed(fragment));
  EXPECT_EQ(harness_->value_of("return window.marker;"), 6);
}

}  // namespace
}  // namespace gtk_test
