/*
 * Sets quitting and kills the taken sidecar in one locked step; the quit signal follows outside
 * the lock.
 */
#include "app/shared.hpp"

namespace app {

void Shared::quit_and_kill_sidecar() {
  locked([](SharedState& s) {
    s.quitting = true;
    std::unique_ptr<SidecarProcess> child = std::move(s.child);
    if (child) child->kill();
  });
  quit_signal_.raise();
}

}  // namespace app
