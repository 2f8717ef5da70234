#pragma once
// Tray icons of the GTK host. The host keeps every tray icon it made for the life of the
// application; the program needs no handle of its own.

#include <gtk/gtk.h>

#include <filesystem>

#include "host/host.hpp"

namespace host::gtk {

// Takes the tray icons off the panel and removes their icon files. Main thread; the backend
// calls it once its loop has ended. Handles still held elsewhere keep their icon until released.
void release_tray_icons();

// The image file a tray icon made here shows now (empty for another kind of tray icon). Main
// thread.
std::filesystem::path tray_icon_file(const TrayIcon& tray);

// The status icon standing in for the indicator when no panel hosts indicators, else null.
// Main thread.
GtkStatusIcon* tray_stand_in(const TrayIcon& tray);

}  // namespace host::gtk
