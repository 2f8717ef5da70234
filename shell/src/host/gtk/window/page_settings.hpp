#pragma once
// The settings every web view of the application is made with. The idle benchmark's floor
// program is made with the same function, so the floor never drifts from what the app runs.

#include <webkit2/webkit2.h>

namespace host::gtk {

// A new settings object (the caller owns the reference).
WebKitSettings* new_page_settings();

}  // namespace host::gtk
