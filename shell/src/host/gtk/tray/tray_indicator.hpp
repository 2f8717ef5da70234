#pragma once
// The panel presence of a tray icon: an Ayatana indicator, which exports its menu on the session
// bus for the panel to show. Where no panel hosts indicators (no StatusNotifier watcher, or no
// session bus), the indicator asks for a stand-in; ours is a status icon in the system tray that
// pops the same menu on a right click, and on a left click when the menu belongs there. The
// stand-in is given the icon's pixels rather than its SVG file: loading an SVG would bring the
// SVG renderer and its XML parser into the process for as long as it runs.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <string>

#include "host/host.hpp"

namespace host::gtk {

// A new active indicator (one reference for the caller) showing "<icon_folder>/<icon_name>.svg"
// on a panel, and `pixels` (the same picture, a valid image) on the stand-in.
AppIndicator* new_tray_indicator(const std::string& id, const std::string& icon_name, const Image& pixels,
                                 const std::filesystem::path& icon_folder, GtkMenu* menu, bool menu_on_left_click);

// Shows another icon of the indicator's folder on the panel, and its pixels on the stand-in.
// Main thread.
void show_tray_indicator_icon(AppIndicator* indicator, const std::string& icon_name, const Image& pixels);

}  // namespace host::gtk
