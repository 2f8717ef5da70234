#pragma once
// What a tray shows, looked up the way the desktop sees it rather than through the tray's own
// objects: the icon a panel would load, from the indicator's StatusNotifierItem properties on the
// session bus, and the picture in the system-tray window that GTK maps for the stand-in status
// icon. Main thread: both iterate this thread's loop while they wait.

#include <filesystem>
#include <optional>
#include <string>

#include "host/host.hpp"

namespace tray_test {

// The icon file a panel would load for the indicator `indicator_id` ("<IconThemePath>/<IconName>
// .svg"), asked over the session bus; empty while no such indicator is exported.
std::filesystem::path shown_icon_file(const std::string& indicator_id);

// The pixels of the stand-in's system-tray window (a plug holding one image); none while no
// stand-in is shown.
std::optional<host::Image> stand_in_pixels();

}  // namespace tray_test
