#pragma once
// Bringing a window to the front when the user asked for it some other way than through the
// window: a second start of the program, a tray menu item.

#include <gtk/gtk.h>

namespace host::gtk {

// Shows, raises and focuses `window`, dated now. Main thread.
void present_now(GtkWindow* window);

}  // namespace host::gtk
