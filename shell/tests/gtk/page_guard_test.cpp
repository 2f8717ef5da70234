// The window "main" keeps its page for the life of the process: navigation away from the
// application's own origin (a link, a script, a dropped file WebKit would open) and new windows
// are refused in the real webview.

#include <gtest/gtest.h>

#include <algorithm>

#include "gtk/page_harness.hpp"
#include "gtk/test_page.hpp"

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
    ASSERT_TRUE(eventually([&] { return log_.asked(expected); })) << "never asked for " << expected.uri;
  }

  // The page that was loaded at start, still in place and still talking to the shell.
  void expect_page_in_place(int marker) {
    Json page = harness_->value_of(
        "return { href: location.href, marker: window.marker, answer: await __HOST_BRIDGE__.invoke('ping', {}) };");
    EXPECT_EQ(page, (Json{{"href", "quillet://localhost/index.html"}, {"marker", marker}, {"answer", "pong"}}));
  }

  std::unique_ptr<PageHarness> harness_;
  PolicyLog log_;
};

TEST_F(PageGuardTest, NavigationAwayFromTheOwnOriginIsRefused) {
  // WebKit itself keeps a page from opening file:// addresses; these it would open.
  const std::string targets[] = {"http://foreign.invalid/", "about:blank", "data:text/html,<p>x</p>"};
  int marker = 0;
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    const Navigation navigation{target, WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
    harness_->value_of("window.marker = " + std::to_string(++marker) + ";");
    ask("location.href = " + util::json_quote(target) + ";", navigation);
    EXPECT_FALSE(log_.passed(navigation));
    expect_page_in_place(marker);
  }

  const Navigation link{"http://foreign.invalid/link", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  ask("const a = document.createElement('a'); a.href = " + util::json_quote(link.uri) +
          "; document.body.append(a); a.click();",
      link);
  EXPECT_FALSE(log_.passed(link));
  expect_page_in_place(marker);
}

// A file dropped on the page is opened by WebKit as a navigation of the main frame, which the page
// itself could not start.
TEST_F(PageGuardTest, AHostLoadOfADroppedFileIsRefused) {
  const Navigation navigation{"file:///etc/hostname", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  harness_->value_of("window.marker = 7;");
  harness_->on_main([&] { webkit_web_view_load_uri(harness_->main_window().webview(), navigation.uri.c_str()); });
  ASSERT_TRUE(eventually([&] { return log_.asked(navigation); }));
  EXPECT_FALSE(log_.passed(navigation));
  expect_page_in_place(7);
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

TEST_F(PageGuardTest, ItsOwnOriginStaysOpen) {
  const Navigation own{"quillet://localhost/index.html?again", WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION};
  ASSERT_TRUE(harness_->load_uri(own.uri));
  EXPECT_TRUE(log_.passed(own));
  EXPECT_EQ(harness_->value_of("return location.href;"), own.uri);
}

}  // namespace
}  // namespace gtk_test
