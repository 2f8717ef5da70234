#include "app/tray_actions.hpp"

#include "app/lifecycle.hpp"
#include "app/loopback/background.hpp"
#include "app/update_check.hpp"
#include "host/login/login_item.hpp"

namespace app {

void switch_server(host::App& app, const SharedRef& shared, std::string_view name) {
  util::Json body = util::Json::object();
  body["channel"] = std::string(name);
  // The window shows once the sidecar has had its say, whatever it said; until then the menu
  // goes on answering.
  ipc_request_in_background(shared, "POST", "/server", std::move(body),
                            [app = app.handle()](util::Result<util::Json>) { show_main_window(*app); });
}

void quit(Shared& shared, host::App& app) {
  shared.quit_and_kill_sidecar();
  if (!app.request_exit(0)) {
    app.cleanup_before_exit();
    app.exit_process(0);
  }
}

void toggle_launch_at_login(host::App& app) {
  auto* service = app.plugin<host::LoginItemPlugin>();
  if (!service) return;
  auto enabled = service->is_enabled();
  if (enabled && enabled.value())
    (void)service->disable();
  else
    (void)service->enable();
}

void handle_tray_menu(const SharedRef& shared, host::App& app, const host::MenuEvent& event) {
  const std::string& id = event.id;
  if (id == "open") {
    show_main_window(app);
  } else if (id == "scan") {
    ipc_request_in_background(shared, "POST", "/scan", std::nullopt, [](util::Result<util::Json>) {});
  } else if (id == "server_production") {
    switch_server(app, shared, "production");
  } else if (id == "server_staging") {
    switch_server(app, shared, "staging");
  } else if (id == "server_local") {
    switch_server(app, shared, "local");
  } else if (id == "launch_login") {
    toggle_launch_at_login(app);
  } else if (id == "check_updates") {
    app.spawn([handle = app.handle()] { check_for_updates(handle); });
  } else if (id == "quit") {
    quit(*shared, app);
  }
}

}  // namespace app
