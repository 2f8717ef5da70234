/*
 * Builds menu items, submenus and menus as GTK widgets wrapped in counted handles. Each public
 * call runs its builder on the main thread through build_on_main and waits, so a caller on any
 * thread gets a finished handle or an error. Submenus and menus first check their items with
 * free_widgets_of, then append the widgets in order, and keep the item handles so those handles
 * live as long as the container.
 */
#include "host/gtk/tray/menu.hpp"

#include <atomic>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "host/gtk/tray/menu_entry.hpp"

namespace host::gtk {

namespace {

// Ids for the entries the program does not name: menus, submenus and separators.
std::string generated_id(const char* kind) {
  // One counter for all kinds: a first separator and then a first submenu get numbers 1 and 2, and
  // concurrent callers still get distinct ids.
  static std::atomic<unsigned> next{1};
  return std::string("quillet-") + kind + "-" + std::to_string(next++);
}

template <class Handle>
Result<Handle> build_on_main(App& app, const std::function<Result<Handle>()>& build) {
  // Filled by the task; it stays empty when the loop is not running, and then the error returns
  // before it is read.
  std::optional<Result<Handle>> built;
  if (auto carried = carry_out_on_main(app, [&] { built.emplace(build()); }); !carried)
    return util::fail(carried.error());
  return std::move(*built);
}

// The widgets of `items`, checked before anything changes: each must come from this host and
// sit in no menu yet (a GTK widget has one parent), and none may be listed twice.
Result<std::vector<GtkWidget*>> free_widgets_of(const std::vector<MenuItemPtr>& items) {
  std::vector<GtkWidget*> widgets;
  std::set<GtkWidget*> seen;
  for (const auto& item : items) {
    auto* entry = dynamic_cast<GtkMenuEntry*>(item.get());
    if (entry == nullptr) return util::fail("a menu item was not made by this host");
    GtkWidget* widget = entry->widget();
    // An item listed twice fails at its second occurrence; no widget has been moved yet, so a
    // failure leaves every menu as it was.
    if (gtk_widget_get_parent(widget) != nullptr || !seen.insert(widget).second)
      return util::fail("the menu item " + entry->id() + " is already in a menu");
    widgets.push_back(widget);
  }
  return widgets;
}

GtkWidget* new_menu_with(const std::vector<GtkWidget*>& widgets) {
  GtkWidget* menu = gtk_menu_new();
  // Appended in the order given, which is the order shown.
  for (GtkWidget* widget : widgets) gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  return menu;
}

MenuItemPtr new_entry(App& app, MenuItem::Kind kind, std::string id, GtkWidget* widget, std::string text, bool enabled,
                      bool checked, std::vector<MenuItemPtr> children = {}) {
  return std::make_shared<GtkMenuEntry>(app, kind, std::move(id), widget, std::move(text), enabled, checked,
                                        std::move(children));
}

}  // namespace

Result<MenuItemPtr> make_item(App& app, const std::string& id, const std::string& text, bool enabled) {
  // Capturing by reference holds because build_on_main waits for the builder to finish.
  return build_on_main<MenuItemPtr>(app, [&]() -> Result<MenuItemPtr> {
    // Plain labels: no mnemonics, so an underscore in a text stays visible.
    return new_entry(app, MenuItem::Kind::Item, id, gtk_menu_item_new_with_label(text.c_str()), text, enabled, false);
  });
}

Result<MenuItemPtr> make_check_item(App& app, const std::string& id, const std::string& text, bool enabled,
                                    bool checked) {
  return build_on_main<MenuItemPtr>(app, [&]() -> Result<MenuItemPtr> {
    return new_entry(app, MenuItem::Kind::Check, id, gtk_check_menu_item_new_with_label(text.c_str()), text, enabled,
                     checked);
  });
}

Result<MenuItemPtr> make_separator(App& app) {
  return build_on_main<MenuItemPtr>(app, [&]() -> Result<MenuItemPtr> {
    // A separator has no text and is created enabled; its id is generated because the program
    // gives none.
    return new_entry(app, MenuItem::Kind::Separator, generated_id("separator"), gtk_separator_menu_item_new(), "", true,
                     false);
  });
}

Result<MenuItemPtr> make_submenu(App& app, const std::string& text, bool enabled,
                                 const std::vector<MenuItemPtr>& items) {
  return build_on_main<MenuItemPtr>(app, [&]() -> Result<MenuItemPtr> {
    auto widgets = free_widgets_of(items);
    if (!widgets) return util::fail(widgets.error());
    GtkWidget* item = gtk_menu_item_new_with_label(text.c_str());
    // The item owns its submenu from here on and destroys it with itself.
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), new_menu_with(widgets.value()));
    // The item handles become children, so the entry keeps them alive while the submenu widget
    // holds their widgets.
    return new_entry(app, MenuItem::Kind::Submenu, generated_id("submenu"), item, text, enabled, false, items);
  });
}

Result<MenuPtr> make_menu(App& app, const std::vector<MenuItemPtr>& items) {
  return build_on_main<MenuPtr>(app, [&]() -> Result<MenuPtr> {
    auto widgets = free_widgets_of(items);
    if (!widgets) return util::fail(widgets.error());
    // The handle keeps the items, so their widgets stay valid while the menu shows them.
    MenuPtr menu = std::make_shared<GtkMenuHandle>(app, generated_id("menu"), new_menu_with(widgets.value()), items);
    return menu;
  });
}

}  // namespace host::gtk
