#pragma once
// Menus and the tray icon of the GTK host. The backend forwards its menu and tray calls here.
//
// Items are real GTK widgets behind counted handles; they are built on the main thread (a call
// from another thread is carried over and waited for). Text and check marks may be changed from
// any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "host/host.hpp"

namespace host::gtk {

Result<MenuItemPtr> make_item(App& app, const std::string& id, const std::string& text, bool enabled);
Result<MenuItemPtr> make_check_item(App& app, const std::string& id, const std::string& text, bool enabled,
                                    bool checked);
Result<MenuItemPtr> make_separator(App& app);
Result<MenuItemPtr> make_submenu(App& app, const std::string& text, bool enabled,
                                 const std::vector<MenuItemPtr>& items);
Result<MenuPtr> make_menu(App& app, const std::vector<MenuItemPtr>& items);
Result<Image> image_from_png(std::span<const std::uint8_t> png);  // decode with GdkPixbuf to RGBA
Result<std::shared_ptr<TrayIcon>> make_tray_icon(App& app, TrayIconSpec spec);

}  // namespace host::gtk
