#include "app/sidecar/endpoint_event.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "app/loopback/client.hpp"

namespace app {
namespace {

// Takes the waiting endpoint, if any, and emits it; emission errors are dropped.
void deliver_waiting(host::App& app, Shared& shared) {
  std::optional<IpcInfo> info = shared.locked([](SharedState& s) { return std::exchange(s.ipc_event_waiting, {}); });
  if (info) (void)app.emit("ipc-ready", ipc_info_json(*info));
}

}  // namespace

void announce_endpoint(const host::AppHandle& app, const SharedRef& shared, const IpcInfo& info) {
  bool none_waiting = shared->locked([&](SharedState& s) {
    s.ipc = info;
    bool idle = !s.ipc_event_waiting.has_value();
    s.ipc_event_waiting = info;
    return idle;
  });
  if (!none_waiting) return;
  // The task on the main thread's queue holds neither the application nor Shared: it may be
  // dropped unrun when the loop ends.
  bool posted =
      app->run_on_main([weak_app = std::weak_ptr<host::App>(app), weak_shared = std::weak_ptr<Shared>(shared)] {
        auto app = weak_app.lock();
        auto shared = weak_shared.lock();
        if (app && shared) deliver_waiting(*app, *shared);
      });
  // Without a loop there is no one to wait for: the listeners hear of it here.
  if (!posted) deliver_waiting(*app, *shared);
}

}  // namespace app
