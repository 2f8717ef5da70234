#include "app/tray_actions.hpp"

#include <cstdint>
#include <memory>

#include "app/lifecycle.hpp"
#include "app/loopback/background.hpp"
#include "app/update_check.hpp"
#include "host/login/login_item.hpp"

namespace app {

void switch_server(host::App& app, const SharedRef& shared, std::string_view name) {
  util::Json body = util::Json::object();
  body["channel"] = std::string(name);
  std::uint64_t choice = shared->locked([](SharedState& s) { return ++s.server_choices; });
  // The last choice wins: a newer one takes the place of any still waiting, and only the end of
  // the newest shows the window, whatever the sidecar said; until then the menu goes on
  // answering. A switch that ends because the application quits shows nothing. The request's
  // thread holds neither the application nor Shared for this: both may end before it does.
  ipc_request_latest_in_background(
      shared, "POST", "/server", std::move(body),
      [weak_app = std::weak_ptr<host::App>(app.handle()), weak_shared = std::weak_ptr<Shared>(shared),
       choice](util::Result<util::Json>) {
        auto shared = weak_shared.lock();
        if (!shared) return;
        bool latest = shared->locked([&](SharedState& s) { return !s.quitting && s.server_choices == choice; });
        if (!latest) return;
        if (auto app = weak_app.lock()) show_main_window(*app);
      });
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
    ipc_request_latest_in_background(shared, "POST", "/scan", std::nullopt, [](util::Result<util::Json>) {});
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
