#pragma once
// Keeps a window's page where it is. A window is only ever hidden, never reloaded, so a page that
// navigated away (a link, a script, a dropped file WebKit would open in its place) would not come
// back until the program restarts.

#include <webkit2/webkit2.h>

namespace host::gtk {

// Refuses navigation away from the application's own origin and every new window, and takes drops
// of files and links itself (they would otherwise replace the page). Main thread, once per view.
void keep_page_in_place(WebKitWebView* view);

}  // namespace host::gtk
