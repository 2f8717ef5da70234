#pragma once
// The self-update task: check, download, verify, install, restart; one "[updater] " line per outcome.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.hpp"
#include "host/updater/updater.hpp"

namespace app {

// Runs on a worker of the asynchronous runtime; after a successful install it does not return.
// One task at a time does the work: another started meanwhile (a click during the start-up
// check) reports at once that a check is running, so clicks cannot pile up exchanges, threads
// and connections on a slow server.
void check_for_updates(host::AppHandle app);

// Held by the task that checks, downloads and installs; free again when it ends.
class UpdateTaskSlot {
 public:
  bool try_take() { return !taken_.exchange(true); }
  void release() { taken_.store(false); }

 private:
  std::atomic<bool> taken_{false};
};

// The line of a task that found the slot taken, after "[updater] check failed: ".
inline constexpr std::string_view kCheckAlreadyRunning = "an update check is already running";

// The task's steps with its surroundings passed in: how the updater is made, where each line
// goes (one whole line, without its line feed) and what restarting means. check_for_updates is this
// with Updater::create, the standard error stream and App::restart.
struct UpdateTaskIo {
  std::function<host::Result<host::updater::Updater>(host::App&)> create_updater;
  std::function<void(std::string_view line)> write_line;
  // Does not come back once the restart is under way; an error means the new program cannot be
  // started and the application was left running as it was (the hooks are then not called).
  std::function<host::Result<void>(host::App&, host::RestartHooks)> restart;
  // None: tasks are not limited to one at a time.
  UpdateTaskSlot* slot = nullptr;
  // The version whose program ended before it took over, after which this process was started
  // again with the previous bundle: installing it at once again would only repeat that.
  std::optional<std::string> version_that_did_not_start;
};
void run_update_task(host::App& app, const UpdateTaskIo& io);

}  // namespace app
