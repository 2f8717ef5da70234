#include "host/gtk/tray/menu_entry.hpp"

#include <utility>

#include "host/gtk/tray/menu_events.hpp"

namespace host::gtk {

namespace {

// Owned by the "activate" connection, so a click that races with the release of the handle
// never reaches freed memory.
struct ActivateTarget {
  std::string id;
};

void on_item_activated(GtkMenuItem* item, gpointer data) {
  // The panel's menu export activates items without looking at their state; a disabled item
  // (the status line) must stay silent whoever activates it.
  if (!gtk_widget_is_sensitive(GTK_WIDGET(item))) return;
  dispatch_menu_event(static_cast<ActivateTarget*>(data)->id);
}

void on_check_toggled(GtkCheckMenuItem* item, gpointer data) {
  auto* mirror = static_cast<std::shared_ptr<GtkMenuEntry::Mirror>*>(data);
  std::lock_guard lock((*mirror)->mutex);
  (*mirror)->checked = gtk_check_menu_item_get_active(item);
}

void free_activate_target(gpointer data, GClosure*) { delete static_cast<ActivateTarget*>(data); }

void free_mirror_ref(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<GtkMenuEntry::Mirror>*>(data); }

// Takes the items' widgets out of `menu`, so destroying the menu leaves them whole for the
// handles that outlive it. Main thread.
void detach_all(GtkWidget* menu, const std::vector<MenuItemPtr>& items) {
  for (const auto& item : items) {
    GtkWidget* widget = static_cast<GtkMenuEntry&>(*item).widget();
    if (gtk_widget_get_parent(widget) == menu) gtk_container_remove(GTK_CONTAINER(menu), widget);
  }
}

}  // namespace

bool release_on_main(App& app, std::function<void()> release) {
  if (app.backend().is_main_thread()) {
    release();
    return true;
  }
  return app.run_on_main(std::move(release));
}

Result<void> carry_out_on_main(App& app, const std::function<void()>& task) {
  if (!app.run_on_main_sync(task)) return util::fail("the event loop is not running");
  return {};
}

GtkMenuEntry::GtkMenuEntry(App& app, Kind kind, std::string id, GtkWidget* widget, std::string text, bool enabled,
                           bool checked, std::vector<MenuItemPtr> children)
    : app_(app),
      kind_(kind),
      id_(std::move(id)),
      widget_(GTK_WIDGET(g_object_ref_sink(widget))),
      enabled_(enabled),
      children_(std::move(children)),
      mirror_(std::make_shared<Mirror>()) {
  mirror_->text = std::move(text);
  mirror_->checked = checked;
  gtk_widget_set_sensitive(widget_, enabled);
  if (kind_ == Kind::Check) {
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    g_signal_connect_data(widget_, "toggled", G_CALLBACK(on_check_toggled), new std::shared_ptr<Mirror>(mirror_),
                          free_mirror_ref, GConnectFlags(0));
  }
  if (kind_ == Kind::Item || kind_ == Kind::Check) {
    // After the toolkit's own handler, so a check item's mark has flipped before the event.
    activate_handler_ = g_signal_connect_data(widget_, "activate", G_CALLBACK(on_item_activated),
                                              new ActivateTarget{id_}, free_activate_target, G_CONNECT_AFTER);
    register_menu_widget(id_, widget_);
  }
  gtk_widget_show(widget_);
}

// Widgets die on the main thread. A handle released elsewhere (the status thread ends with its
// handles) hands the release over; when the loop is already gone the process is ending and the
// widget goes with it.
GtkMenuEntry::~GtkMenuEntry() {
  GtkWidget* widget = widget_;
  bool registered = activate_handler_ != 0;
  release_on_main(app_, [widget, registered, children = children_] {
    if (registered) unregister_menu_widget(widget);
    // Items still held elsewhere leave the submenu before it is destroyed with this item.
    if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)); submenu != nullptr)
      detach_all(submenu, children);
    // A widget still inside a live menu stays there; the menu holds its own reference.
    g_object_unref(widget);
  });
}

std::string GtkMenuEntry::text() const {
  std::lock_guard lock(mirror_->mutex);
  return mirror_->text;
}

bool GtkMenuEntry::is_checked() const {
  std::lock_guard lock(mirror_->mutex);
  return mirror_->checked;
}

Result<void> GtkMenuEntry::set_text(const std::string& text) {
  if (kind_ == Kind::Separator) return util::fail("a separator has no text");
  // The status thread sets the same text every few seconds. The mirror always holds the label,
  // so an unchanged one is known here without waking the main thread and waiting for it.
  if (std::lock_guard lock(mirror_->mutex); mirror_->text == text) return {};
  return carry_out_on_main(app_, [this, &text] {
    // An unchanged label must not cost a relayout and a property update on the session bus.
    if (g_strcmp0(gtk_menu_item_get_label(GTK_MENU_ITEM(widget_)), text.c_str()) == 0) return;
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), text.c_str());
    std::lock_guard lock(mirror_->mutex);
    mirror_->text = text;
  });
}

Result<void> GtkMenuEntry::set_checked(bool checked) {
  if (kind_ != Kind::Check) return util::fail("the menu item " + id_ + " is not a check item");
  // The mirror follows every toggle, clicks included: an unchanged mark needs no main thread. A
  // click landing just after this look comes after the change in any order, as it would anyway.
  if (std::lock_guard lock(mirror_->mutex); mirror_->checked == checked) return {};
  return carry_out_on_main(app_, [this, checked] {
    // GTK 3 changes the mark by activating the item; that is no click and sends no event.
    g_signal_handler_block(widget_, activate_handler_);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_), checked);
    g_signal_handler_unblock(widget_, activate_handler_);
  });
}

GtkMenuHandle::GtkMenuHandle(App& app, std::string id, GtkWidget* menu, std::vector<MenuItemPtr> items)
    : app_(app), id_(std::move(id)), menu_(GTK_WIDGET(g_object_ref_sink(menu))), items_(std::move(items)) {}

GtkMenuHandle::~GtkMenuHandle() {
  GtkWidget* menu = menu_;
  release_on_main(app_, [menu, items = items_] {
    detach_all(menu, items);
    // A menu belongs to its own popup window, so dropping our reference alone would keep it.
    gtk_widget_destroy(menu);
    g_object_unref(menu);
  });
}

}  // namespace host::gtk
