/*
 * Builds the tray: fixed menu items, a server submenu checked from config.json, and an icon whose
 * menu events go to handle_tray_menu. A failing toolkit call ends set-up with its error before any
 * service starts. Then the sidecar starts, the update check is queued as a task, the status thread
 * is detached with the items it updates, and the setup window opens only when config.json does not
 * read as paired.
 */
#include "app/setup.hpp"

#include <system_error>
#include <thread>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "app/servers.hpp"
#include "app/settings_file.hpp"
#include "app/sidecar/supervisor.hpp"
#include "app/tray_actions.hpp"
#include "app/update_check.hpp"
#include "context/assets.hpp"
#include "host/login/login_item.hpp"

namespace app {
namespace {

// Each build step either gives its handle or ends set-up with the toolkit's error.
#define TRY_ASSIGN(var, expr)                                 \
  auto var##_result = (expr);                                 \
  if (!var##_result) return util::fail(var##_result.error()); \
  auto var = std::move(var##_result).value()

// Off when the plugin is absent or its query fails, so the check item starts unticked rather than
// failing set-up.
bool launch_at_login_enabled(host::App& app) {
  auto* service = app.plugin<host::LoginItemPlugin>();
  if (!service) return false;
  auto enabled = service->is_enabled();
  return enabled && enabled.value();
}

}  // namespace

SetupServices SetupServices::real() {
  return SetupServices{
      [](host::AppHandle app, SharedRef shared) { app::spawn_sidecar(std::move(app), std::move(shared)); },
      [](host::AppHandle app) { app::check_for_updates(std::move(app)); },
      [](SharedRef shared, StatusItems items) { app::poll_status(std::move(shared), std::move(items)); },
  };
}

util::Result<void> app_setup(SharedRef shared, host::App& app) {
  return app_setup(std::move(shared), app, SetupServices::real());
}

util::Result<void> app_setup(SharedRef shared, host::App& app, const SetupServices& services) {
  host::AppHandle handle = app.handle();
  host::Backend& ui = app.backend();

  (void)ui.set_accessory_policy();

  TRY_ASSIGN(status, ui.new_item("status", kStartingStatusLine, false));
  TRY_ASSIGN(open, ui.new_item("open", "Open setup\u2026", true));
  TRY_ASSIGN(scan, ui.new_item("scan", "Scan for printers now", true));

  // The file is read once here, at build time, for the initial marks of the three checks.
  ServerMarks marks = server_marks_for_address(active_server());
  TRY_ASSIGN(production, ui.new_check_item("server_production", "Production", true, marks.production));
  TRY_ASSIGN(staging, ui.new_check_item("server_staging", "Staging", true, marks.staging));
  TRY_ASSIGN(local, ui.new_check_item("server_local", "Local", true, marks.local));
  TRY_ASSIGN(server_menu, ui.new_submenu("Server", true, {production, staging, local}));

  TRY_ASSIGN(launch_login, ui.new_check_item("launch_login", "Launch at login", true, launch_at_login_enabled(app)));
  TRY_ASSIGN(check_updates, ui.new_item("check_updates", "Check for Updates\u2026", true));
  TRY_ASSIGN(quit_item, ui.new_item("quit", "Quit (stops printing)", true));
  TRY_ASSIGN(separator_top, ui.new_separator());
  TRY_ASSIGN(separator_bottom, ui.new_separator());

  TRY_ASSIGN(menu, ui.new_menu({status, separator_top, open, scan, server_menu, launch_login, check_updates,
                                separator_bottom, quit_item}));

  TRY_ASSIGN(icon, ui.image_from_png(context::tray_icon_png()));
  host::TrayIconSpec spec;
  spec.id = "main";
  spec.icon = std::move(icon);
  spec.icon_is_template = true;
  spec.menu = menu;
  spec.menu_on_left_click = true;
  // The handler holds its own SharedRef, keeping Shared alive for as long as the tray keeps the
  // handler.
  spec.on_menu_event = [tray_shared = shared](host::App& a, const host::MenuEvent& e) {
    handle_tray_menu(tray_shared, a, e);
  };
  TRY_ASSIGN(tray, ui.new_tray_icon(std::move(spec)));

  if (auto window = get_main_window(app)) {
    // The handler is stored in the window itself, so a strong capture would keep the window alive
    // through itself; with the weak one the handler does nothing once the window is gone.
    window->on_window_event([weak = std::weak_ptr<host::Window>(window)](host::WindowEvent& event) {
      if (auto w = weak.lock()) on_main_window_event(*w, event);
    });
  }

  services.spawn_sidecar(handle, shared);

  // The task hands its handle on, so nothing of the application stays with the task once the check
  // is over.
  app.spawn([handle, check = services.check_for_updates]() mutable { check(std::move(handle)); });

  try {
    // Copies of shared and the four items go with the detached thread; a thread that cannot start
    // throws std::system_error, which ends the process.
    std::thread(services.poll_status, shared, StatusItems{status, production, staging, local}).detach();
  } catch (const std::system_error&) {
    host::fatal("failed to spawn thread");
  }

  // Checked last, after every service has started; an unpaired reading opens the setup window.
  if (!is_paired(read_config_value(read_text_file(data_folder() / "config.json")))) show_main_window(app);
  return {};
}

#undef TRY_ASSIGN

std::shared_ptr<host::Window> get_main_window(host::App& app) { return app.get_window("main"); }

void on_main_window_event(host::Window& window, host::WindowEvent& event) {
  if (event.kind() != host::WindowEventKind::CloseRequested) return;
  // Only a close request is stopped; the result of hiding is dropped, as the close is already
  // cancelled.
  event.prevent_close();
  (void)window.hide();
}

}  // namespace app
