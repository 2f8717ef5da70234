/*
 * Reacts to process events from the host's loop: the exit event tears down the sidecar, and a
 * second start only brings the main window forward.
 */
#include "app/lifecycle.hpp"

namespace app {

void on_run_event(Shared& shared, host::App&, const host::RunEvent& event) {
  if (event.kind == host::RunEventKind::Exit) shared.quit_and_kill_sidecar();
}

void on_second_instance(host::App& app, const std::vector<std::string>&, const std::string&) { show_main_window(app); }

void show_main_window(host::App& app) {
  auto window = app.get_window("main");
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace app
