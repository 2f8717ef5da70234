/*
 * Starts one detached thread per sidecar that blocks in waitid on that pid alone, retrying on
 * EINTR, so its exit status is collected; a thread that cannot start ends the process.
 */
#include "app/sidecar_reaper.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "host/host.hpp"

namespace app {

void reap_when_ended(pid_t pid) {
  try {
    std::thread([pid] {
      siginfo_t info{};
      while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED) != 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    host::fatal(std::string("failed to spawn the sidecar reaper thread: ") + e.what());
  }
}

}  // namespace app
