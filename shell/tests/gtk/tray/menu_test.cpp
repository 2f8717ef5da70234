// Menu items as GTK widgets: what they show, which clicks become events, and changes from other
// threads.

#include "host/gtk/tray/menu.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "host/gtk/tray/menu_entry.hpp"
#include "host/gtk/tray/menu_events.hpp"
#include "loop_backend.hpp"
#include "support/wait_until.hpp"

namespace {

using host::MenuItem;
using host::MenuItemPtr;
using host::gtk::GtkMenuEntry;

// The dynamic_cast to a reference throws std::bad_cast for an item not made by the GTK menu code,
// which fails the test instead of returning a bad widget.
GtkWidget* widget_of(const MenuItemPtr& item) { return dynamic_cast<GtkMenuEntry&>(*item).widget(); }

// Each test gets its own App on a LoopBackend whose main thread is the test thread, and records
// the id of every menu event that reaches the sink it registers.
class MenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Added in SetUp and removed in TearDown, so clicks in one test are not recorded into another
    // test's fixture.
    sink_ = host::gtk::add_menu_event_sink([this](const std::string& id) {
      events_.push_back(id);
      // The probe's mark is read inside the handler, so a test can tell whether it flipped before
      // the event was sent; nullopt is recorded when no probe is set.
      marks_at_event_.push_back(mark_probe_ ? std::optional<bool>(mark_probe_->is_checked()) : std::nullopt);
    });
  }
  void TearDown() override { host::gtk::remove_menu_event_sink(sink_); }

  // EXPECT_TRUE rather than ASSERT_TRUE, because the ASSERT macros only work in functions
  // returning void; a failure is still reported.
  MenuItemPtr item(const std::string& id, const std::string& text, bool enabled) {
    auto made = host::gtk::make_item(*loop_.app, id, text, enabled);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.value();
  }
  // The id doubles as the label, and these check items are always enabled.
  MenuItemPtr check(const std::string& id, bool checked) {
    auto made = host::gtk::make_check_item(*loop_.app, id, id, true, checked);
    EXPECT_TRUE(made.ok()) << made.error();
    return made.value();
  }

  // Built in the fixture's constructor on the test thread, so LoopBackend records this thread as
  // the main thread.
  tray_test::LoopApp loop_ = tray_test::make_loop_app();
  host::gtk::MenuEventSinkId sink_ = 0;
  std::vector<std::string> events_;
  std::vector<std::optional<bool>> marks_at_event_;
  // Set only by the test of the mark order; null elsewhere.
  MenuItemPtr mark_probe_;
};

TEST_F(MenuTest, ItemsShowTheirTextStateAndMark) {
  struct Case {
    const char* name;
    MenuItem::Kind kind;
    std::string text;
    bool enabled;
    bool checked;
  };
  // "Scan_now" checks that an underscore is shown as text and not taken as a mnemonic, since
  // use-underline must stay off.
  const Case cases[] = {
      {"status line", MenuItem::Kind::Item, "Quillet: starting…", false, false},
      {"plain item with underscore", MenuItem::Kind::Item, "Scan_now", true, false},
      {"check item marked", MenuItem::Kind::Check, "Production", true, true},
      {"check item cleared", MenuItem::Kind::Check, "Staging", true, false},
      {"disabled check item", MenuItem::Kind::Check, "Local", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = c.kind == MenuItem::Kind::Check
                    ? host::gtk::make_check_item(*loop_.app, "id", c.text, c.enabled, c.checked)
                    : host::gtk::make_item(*loop_.app, "id", c.text, c.enabled);
    ASSERT_TRUE(made.ok()) << made.error();
    const MenuItemPtr& it = made.value();
    EXPECT_EQ(it->kind(), c.kind);
    EXPECT_EQ(it->id(), "id");
    EXPECT_EQ(it->text(), c.text);
    EXPECT_EQ(it->is_enabled(), c.enabled);
    EXPECT_EQ(it->is_checked(), c.checked);
    GtkWidget* w = widget_of(it);
    EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(w)), c.text.c_str());
    EXPECT_FALSE(gtk_menu_item_get_use_underline(GTK_MENU_ITEM(w)));
    EXPECT_EQ(bool(gtk_widget_get_sensitive(w)), c.enabled);
    EXPECT_EQ(bool(GTK_IS_CHECK_MENU_ITEM(w)), c.kind == MenuItem::Kind::Check);
    // Only check items have an active state to compare.
    if (GTK_IS_CHECK_MENU_ITEM(w)) {
      EXPECT_EQ(bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(w))), c.checked);
    }
  }
}

TEST_F(MenuTest, ClicksBecomeEventsOnlyForEnabledItems) {
  auto status = item("status", "Quillet: starting…", false);
  auto open = item("open", "Open setup…", true);
  // Activating a disabled item still succeeds but sends no event, so only "open" is recorded.
  ASSERT_TRUE(host::gtk::activate_menu_item("status").ok());
  ASSERT_TRUE(host::gtk::activate_menu_item("open").ok());
  EXPECT_EQ(events_, std::vector<std::string>{"open"});
  // An id with no live item fails rather than doing nothing.
  EXPECT_FALSE(host::gtk::activate_menu_item("nobody").ok());
}

TEST_F(MenuTest, ClickFlipsTheCheckMarkBeforeTheEvent) {
  mark_probe_ = check("server_local", false);
  ASSERT_TRUE(host::gtk::activate_menu_item("server_local").ok());
  ASSERT_EQ(events_, std::vector<std::string>{"server_local"});
  // The handler already saw the mark true, so the toggle comes before the event; the second click
  // below clears it again before its event.
  EXPECT_EQ(marks_at_event_.at(0), std::optional<bool>(true));
  ASSERT_TRUE(host::gtk::activate_menu_item("server_local").ok());
  EXPECT_EQ(marks_at_event_.at(1), std::optional<bool>(false));
  EXPECT_FALSE(mark_probe_->is_checked());
}

TEST_F(MenuTest, SettingAMarkSendsNoEvent) {
  struct Case {
    bool initial;
    bool wanted;
  };
  // Two flips and two sets to the same value; a mark set from code must send no event, unlike a
  // click.
  for (const Case c : {Case{false, true}, Case{true, false}, Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(std::to_string(c.initial) + " -> " + std::to_string(c.wanted));
    auto it = check("mark", c.initial);
    ASSERT_TRUE(it->set_checked(c.wanted).ok());
    EXPECT_EQ(it->is_checked(), c.wanted);
    EXPECT_EQ(bool(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_of(it)))), c.wanted);
    // events_ is shared across iterations, so it stays empty only if no case sent an event.
    EXPECT_TRUE(events_.empty());
  }
}

// Sets a text and then a mark from a thread of its own, as the status thread does.
struct WorkerChange {
  // The lambda copies both handles, keeping the items alive while the thread runs. The thread
  // starts at once, but `thread` is declared last, so the flags it writes are initialised before
  // it starts.
  WorkerChange(const MenuItemPtr& text_item, std::string text, const MenuItemPtr& mark_item, bool mark)
      : thread([this, text_item, text = std::move(text), mark_item, mark] {
          text_ok = text_item->set_text(text).ok();
          mark_ok = mark_item->set_checked(mark).ok();
          finished = true;
        }) {}
  // Iterates the loop until the worker is done, so a change waiting for the main thread ends.
  bool finish() {
    // A change that waits for the main thread can only complete while this thread iterates the
    // loop, so the pumping is what lets the worker finish; pump_until's default limit bounds the
    // wait.
    bool done = tray_test::pump_until([this] { return finished.load(); });
    // join blocks until the worker returns, even when the limit passed, so the thread never
    // outlives the object.
    thread.join();
    return done;
  }

  std::atomic<bool> finished = false;
  bool text_ok = false;
  bool mark_ok = false;
  std::thread thread;
};

TEST_F(MenuTest, ChangesFromAnotherThreadAreCarriedOutOnTheMainThread) {
  auto status = item("status", "Quillet: starting…", false);
  auto local = check("server_local", false);
  WorkerChange change(status, "Quillet: ● Connected", local, true);
  EXPECT_TRUE(change.finish());
  EXPECT_TRUE(change.text_ok);
  EXPECT_TRUE(change.mark_ok);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widget_of(status))), "Quillet: ● Connected");
  EXPECT_EQ(status->text(), "Quillet: ● Connected");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_of(local))));
  // A change from code sends no event, even when it is carried out on the main thread.
  EXPECT_TRUE(events_.empty());
}

TEST_F(MenuTest, UnchangedTextAndMarkFromAnotherThreadDoNotWaitForTheMainThread) {
  auto status = item("status", "Quillet: ● Connected", false);
  auto local = check("server_local", true);
  WorkerChange change(status, "Quillet: ● Connected", local, true);
  // Nobody iterates the loop for two seconds: a change that waited for it would still be waiting.
  const bool finished_without_loop =
      test_support::wait_until([&] { return change.finished.load(); }, std::chrono::seconds(2));
  // Finish anyway, so the thread is joined even if the check above timed out with a change still
  // waiting.
  EXPECT_TRUE(change.finish());
  EXPECT_TRUE(finished_without_loop);
  EXPECT_TRUE(change.text_ok);
  EXPECT_TRUE(change.mark_ok);
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(widget_of(status))), "Quillet: ● Connected");
  EXPECT_TRUE(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget_of(local))));
}

TEST_F(MenuTest, ChangesFailWithoutHangingOnceTheLoopIsGone) {
  auto status = item("status", "Quillet: starting…", false);
  auto local = check("server_local", false);
  // From here on post_to_main returns false, so any change that needs the main thread must fail.
  loop_.backend->close();
  host::Result<void> text = util::fail("not run"), mark = util::fail("not run");
  // Nobody iterates the loop here: a change that waited for it would never return.
  std::thread([&] {
    // Run off the main thread so both changes try the hand-over, which is now refused.
    text = status->set_text("Quillet: ● Offline");
    mark = local->set_checked(true);
  }).join();
  EXPECT_FALSE(text.ok());
  EXPECT_FALSE(mark.ok());
  // A refused change leaves the item's text and mark as they were.
  EXPECT_EQ(status->text(), "Quillet: starting…");
  EXPECT_FALSE(local->is_checked());
}

TEST_F(MenuTest, ChangesThatDoNotFitTheKindAreRefused) {
  auto separator = host::gtk::make_separator(*loop_.app);
  ASSERT_TRUE(separator.ok());
  EXPECT_EQ(separator.value()->kind(), MenuItem::Kind::Separator);
  EXPECT_TRUE(GTK_IS_SEPARATOR_MENU_ITEM(widget_of(separator.value())));
  // A separator has no text to set.
  EXPECT_FALSE(separator.value()->set_text("x").ok());
  auto plain = item("open", "Open setup…", true);
  // A plain item has no mark, so set_checked fails and is_checked stays false.
  EXPECT_FALSE(plain->set_checked(true).ok());
  EXPECT_FALSE(plain->is_checked());
}

TEST_F(MenuTest, MenusHoldTheirItemsInOrder) {
  auto production = check("server_production", true);
  auto staging = check("server_staging", false);
  auto submenu = host::gtk::make_submenu(*loop_.app, "Server", true, {production, staging});
  ASSERT_TRUE(submenu.ok()) << submenu.error();
  EXPECT_EQ(submenu.value()->kind(), MenuItem::Kind::Submenu);
  EXPECT_EQ(submenu.value()->text(), "Server");
  // A submenu is made without an id argument, yet it still gets a non-empty one, different from
  // the menu's below.
  EXPECT_FALSE(submenu.value()->id().empty());
  EXPECT_EQ(submenu.value()->children(), (std::vector<MenuItemPtr>{production, staging}));
  GtkWidget* inner = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget_of(submenu.value())));
  ASSERT_NE(inner, nullptr);
  // gtk_container_get_children returns a new list that the caller frees, hence the g_list_free
  // after the checks.
  GList* children = gtk_container_get_children(GTK_CONTAINER(inner));
  ASSERT_EQ(g_list_length(children), 2u);
  EXPECT_EQ(g_list_nth_data(children, 0), widget_of(production));
  EXPECT_EQ(g_list_nth_data(children, 1), widget_of(staging));
  g_list_free(children);

  auto quit = item("quit", "Quit (stops printing)", true);
  auto menu = host::gtk::make_menu(*loop_.app, {submenu.value(), quit});
  ASSERT_TRUE(menu.ok()) << menu.error();
  EXPECT_EQ(menu.value()->items(), (std::vector<MenuItemPtr>{submenu.value(), quit}));
  EXPECT_NE(menu.value()->id(), submenu.value()->id());

  // A click inside the submenu still reaches the handlers.
  ASSERT_TRUE(host::gtk::activate_menu_item("server_staging").ok());
  EXPECT_EQ(events_, std::vector<std::string>{"server_staging"});
}

// A MenuItem subclass that is not from the GTK menu code and has no widget; make_menu and
// make_submenu must refuse it.
class ForeignItem : public MenuItem {
 public:
  Kind kind() const override { return Kind::Item; }
  const std::string& id() const override { return id_; }
  std::string text() const override { return ""; }
  bool is_enabled() const override { return true; }
  // Setters that report success, so a refusal can only come from where the item was made.
  host::Result<void> set_text(const std::string&) override { return {}; }
  bool is_checked() const override { return false; }
  host::Result<void> set_checked(bool) override { return {}; }
  std::vector<MenuItemPtr> children() const override { return {}; }

 private:
  std::string id_ = "foreign";
};

TEST_F(MenuTest, ItemsThatCannotJoinAMenuAreRefused) {
  auto taken = item("open", "Open setup…", true);
  auto holder = host::gtk::make_menu(*loop_.app, {taken});
  ASSERT_TRUE(holder.ok());
  auto twice = item("scan", "Scan for printers now", true);
  struct Case {
    const char* name;
    std::vector<MenuItemPtr> items;
  };
  // An item already held by another menu, one item listed twice, and an item of a foreign MenuItem
  // class.
  const Case cases[] = {
      {"already in a menu", {taken}},
      {"listed twice", {twice, twice}},
      {"made elsewhere", {std::make_shared<ForeignItem>()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both makers get each list, so a refusal by make_menu must leave the items as make_submenu
    // would find them.
    EXPECT_FALSE(host::gtk::make_menu(*loop_.app, c.items).ok());
    EXPECT_FALSE(host::gtk::make_submenu(*loop_.app, "Server", true, c.items).ok());
  }
  // A refused list leaves its items free for the next menu.
  EXPECT_EQ(gtk_widget_get_parent(widget_of(twice)), nullptr);
  EXPECT_TRUE(host::gtk::make_menu(*loop_.app, {twice}).ok());
}

TEST_F(MenuTest, AHandleReleasedOnAnotherThreadFreesItsWidgetOnTheMainThread) {
  auto released = item("scan", "Scan for printers now", true);
  GtkWidget* widget = widget_of(released);
  struct Seen {
    bool freed = false;
    std::thread::id on;
  } seen;
  // The weak reference fires when the widget is finalized and records on which thread that
  // happened.
  g_object_weak_ref(
      G_OBJECT(widget),
      [](gpointer data, GObject*) {
        auto* s = static_cast<Seen*>(data);
        s->freed = true;
        s->on = std::this_thread::get_id();
      },
      &seen);
  // The only handle is moved into a worker thread and dropped there.
  std::thread([moved = std::move(released)]() mutable { moved.reset(); }).join();
  // Pumping lets a free handed over to the main thread run; the next check confirms it ran on this
  // thread.
  EXPECT_TRUE(tray_test::pump_until([&] { return seen.freed; }));
  EXPECT_EQ(seen.on, std::this_thread::get_id());
  // Once gone, the item no longer answers to its id.
  EXPECT_FALSE(host::gtk::activate_menu_item("scan").ok());
}

}  // namespace
