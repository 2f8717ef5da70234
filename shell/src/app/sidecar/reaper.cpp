#include "app/sidecar/reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "host/host.hpp"

namespace app {

void SidecarExit::kill() {
  std::lock_guard lock(mutex_);
  if (!collected_) (void)::kill(pid_, SIGKILL);
}

void SidecarExit::wait_until_collected() {
  std::unique_lock lock(mutex_);
  collected_changed_.wait(lock, [&] { return collected_; });
}

void SidecarExit::collect_when_ended() {
  siginfo_t info{};
  // Waits without collecting: until the collection below, the id stays this process's, even
  // as a zombie, so a kill meanwhile cannot reach another process.
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(mutex_);
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED) != 0 && errno == EINTR) {
    }
    collected_ = true;
  }
  collected_changed_.notify_all();
}

std::shared_ptr<SidecarExit> reap_when_ended(pid_t pid) {
  auto exit = std::make_shared<SidecarExit>(pid);
  try {
    std::thread([exit] { exit->collect_when_ended(); }).detach();
  } catch (const std::system_error& e) {
    host::fatal(std::string("failed to spawn the sidecar reaper thread: ") + e.what());
  }
  return exit;
}

}  // namespace app
