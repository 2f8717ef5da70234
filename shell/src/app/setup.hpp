#pragma once
// The setup hook: turns the process into a tray application, builds the menu, starts the sidecar,
// the update check and the status thread, and shows the setup window while not paired.

#include <chrono>
#include <functional>
#include <memory>

#include "app/shared.hpp"
#include "app/status.hpp"
#include "host/host.hpp"

namespace app {

// What set-up starts beside the menu. The defaults are the real ones; tests replace them.
struct SetupServices {
  std::function<void(host::AppHandle, SharedRef)> spawn_sidecar;
  std::function<void(host::AppHandle)> check_for_updates;
  std::function<void(SharedRef, StatusItems)> poll_status;
  static SetupServices real();
};

util::Result<void> app_setup(SharedRef shared, host::App& app);
util::Result<void> app_setup(SharedRef shared, host::App& app, const SetupServices& services);

std::shared_ptr<host::Window> get_main_window(host::App& app);

// A close request hides the window instead of closing it, so the page stays loaded.
void on_main_window_event(host::Window& window, host::WindowEvent& event);

}  // namespace app
