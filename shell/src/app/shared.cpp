#include "app/shared.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace app {

SidecarProcess::~SidecarProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pidfd_ >= 0) ::close(pidfd_);
}

// Called directly, as pidfd_open: this glibc's <sys/pidfd.h> lacks C linkage.
void SidecarProcess::kill() const { ::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0); }

void Shared::quit_and_kill_sidecar() {
  locked([](SharedState& s) {
    s.quitting = true;
    std::unique_ptr<SidecarProcess> child = std::move(s.child);
    if (child) child->kill();
  });
}

}  // namespace app
