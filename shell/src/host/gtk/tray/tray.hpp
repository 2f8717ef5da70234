#pragma once
// Tray icons of the GTK host. The host keeps every tray icon it made for the life of the
// application; the program needs no handle of its own.

#include "host/host.hpp"

namespace host::gtk {

// Takes the tray icons off the panel and removes their icon files. Main thread; the backend
// calls it once its loop has ended. Handles still held elsewhere keep their icon until released.
void release_tray_icons();

}  // namespace host::gtk
