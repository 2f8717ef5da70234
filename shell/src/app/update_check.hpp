#pragma once
// The self-update task: check, download, verify, install, restart; one "[updater] " line per outcome.

#include <functional>
#include <string_view>

#include "host/host.hpp"
#include "host/updater/updater.hpp"

namespace app {

// Runs on a worker of the asynchronous runtime; after a successful install it does not return.
void check_for_updates(host::AppHandle app);

// The task's steps with its surroundings passed in: how the updater is made, where each line
// goes (one whole line, without its line feed) and what restarting means. check_for_updates is this
// with Updater::create, the standard error stream and App::restart.
struct UpdateTaskIo {
  std::function<host::Result<host::updater::Updater>(host::App&)> create_updater;
  std::function<void(std::string_view line)> write_line;
  // Does not come back once the restart is under way; an error means the new program cannot be
  // started and the application was left running as it was (the hooks are then not called).
  std::function<host::Result<void>(host::App&, host::RestartHooks)> restart;
};
void run_update_task(host::App& app, const UpdateTaskIo& io);

}  // namespace app
