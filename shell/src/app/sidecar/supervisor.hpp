#pragma once
// Starts the sidecar, reads its output, learns its endpoint from the handshake line, echoes the
// rest to the log and starts it again one second after its output ends.

#include "app/data_folder.hpp"
#include "app/shared.hpp"
#include "host/host.hpp"

namespace app {

// Starts a sidecar and its reader thread; on failure logs one line and gives up for good.
void spawn_sidecar(host::AppHandle app, SharedRef shared);

}  // namespace app
