#pragma once
// Keeps a window's page where it is. A window is only ever hidden, never reloaded, so a page that
// navigated away (a link, a script, a dropped file or address WebKit would open in its place)
// would not come back until the program restarts.

#include <webkit2/webkit2.h>

#include <string_view>

namespace host::gtk {

// Lets the view's top frame show `page_address` and nothing else, refuses every new window, and
// refuses every drop onto the view. Main thread, once per view.
void keep_page_in_place(WebKitWebView* view, std::string_view page_address);

// Whether a view that shows `page_address` may go to `uri`: the page itself (a reload, or a
// fragment of it) and the inline subframe of a srcdoc attribute; not even another address of its
// own origin, whose not-found answer would take the page's place.
bool stays_on_page(std::string_view uri, std::string_view page_address);

}  // namespace host::gtk
