#pragma once
// The life of the process around the event loop: exit handling, second starts, showing the window.

#include <string>
#include <vector>

#include "app/shared.hpp"
#include "host/host.hpp"

namespace app {

// The run-event handler: on the exit event, sets quitting and kills the sidecar (not waited for).
// Every other event, the exit request included, passes without objection.
void on_run_event(Shared& shared, host::App& app, const host::RunEvent& event);

// A second start of the program: bring the setup window forward; its arguments mean nothing.
void on_second_instance(host::App& app, const std::vector<std::string>& args, const std::string& cwd);

// Shows the window "main", then focuses it; errors are dropped. Any thread.
void show_main_window(host::App& app);

}  // namespace app
