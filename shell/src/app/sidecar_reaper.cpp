#include "app/sidecar_reaper.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <thread>
#include <vector>

namespace app {
namespace {

std::mutex pending_mutex;
std::vector<pid_t> pending;

// True when the process is gone: collected now, or not (any longer) a child to collect.
bool try_collect(pid_t pid) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    return r != 0;
  }
}

// Blocks until the process has ended or the deadline passes, without polling.
void wait_for_exit(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  // Called directly: this glibc's <sys/pidfd.h> declares pidfd_open without C linkage.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));  // always close-on-exec
  if (pidfd < 0) {
    // Without process descriptors the pause itself is the wait.
    std::this_thread::sleep_until(deadline);
    return;
  }
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{pidfd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) break;  // ended, or poll failed: either way stop waiting
  }
  ::close(pidfd);
}

}  // namespace

void collect_sidecar(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  if (pid <= 0) return;
  if (try_collect(pid)) return;
  wait_for_exit(pid, deadline);
  if (try_collect(pid)) return;
  std::lock_guard lock(pending_mutex);
  pending.push_back(pid);
}

void collect_pending_sidecars() {
  std::lock_guard lock(pending_mutex);
  std::erase_if(pending, try_collect);
}

std::size_t pending_sidecar_count() {
  std::lock_guard lock(pending_mutex);
  return pending.size();
}

}  // namespace app
