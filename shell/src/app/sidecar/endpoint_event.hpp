#pragma once
// The "ipc-ready" event, which tells the page and the in-process listeners the sidecar's new
// endpoint. Only the latest endpoint matters to them, so announcements coalesce: at most one
// event waits for the main thread at a time, carrying the newest endpoint when it goes, and a
// sidecar printing handshakes as fast as it can costs one waiting event, not one per line.

#include "app/shared.hpp"
#include "host/host.hpp"

namespace app {

// Makes `info` the endpoint in `shared` and has "ipc-ready" delivered with it from the main
// thread, unless an event already waiting takes it along. Any thread.
void announce_endpoint(const host::AppHandle& app, const SharedRef& shared, const IpcInfo& info);

}  // namespace app
