#pragma once
// The tray the in-process tray tests make: the icon "main" from a template image.

#include <memory>

#include "host/host.hpp"

namespace tray_test {

// A black square shape in alpha on a clear ground, as the application's template icon is.
host::Image template_image();

// The id panels know the test application's tray "main" by: its identifier and the tray's id.
inline constexpr const char* kIndicatorId = "com_corvella_quillet_test_main";

// Makes the tray "main" with template_image() and a one-item menu on `app`'s backend.
host::Result<std::shared_ptr<host::TrayIcon>> make_template_tray(host::App& app);

}  // namespace tray_test
