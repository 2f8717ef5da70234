#pragma once
// What each tray menu item does.

#include <string_view>

#include "app/shared.hpp"
#include "host/host.hpp"

namespace app {

// Called on the main thread for every menu event; never fails, logs nothing.
void handle_tray_menu(const SharedRef& shared, host::App& app, const host::MenuEvent& event);

// Asks the sidecar to use another backend ("production", "staging", "local") in the background,
// then shows the window. Choices made while one is on its way follow it, only the last of them;
// the window shows once the last has ended, unless the application is quitting.
void switch_server(host::App& app, const SharedRef& shared, std::string_view name);

// Sets quitting, kills the sidecar (not waited for) and ends the application with status 0.
void quit(Shared& shared, host::App& app);

// Enabled: disable; not enabled (or unknown): enable. Errors are dropped.
void toggle_launch_at_login(host::App& app);

}  // namespace app
