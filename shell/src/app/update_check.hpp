#pragma once
// The self-update task: check, download, verify, install, restart; one "[updater] " line per outcome.

#include "host/host.hpp"

namespace app {

// Runs on a worker of the asynchronous runtime; after a successful install it does not return.
void check_for_updates(host::AppHandle app);

}  // namespace app
