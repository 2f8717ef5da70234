#pragma once
// The setup page polls on a fixed rhythm for the life of the process, mostly while its window is
// hidden. WebKit slows the timers of hidden pages down to save power, which stretches that rhythm;
// this host turns the slowdown off for its own views.

#include <webkit2/webkit2.h>

namespace host::gtk {

// Makes timers of a page shown with `settings` run at their own pace while the page is hidden.
// A WebKit without the switch leaves them throttled.
void keep_timers_running_while_hidden(WebKitSettings* settings);

}  // namespace host::gtk
