#pragma once
// Collecting a sidecar's exit status the moment it ends, whatever became of its output and
// whether or not the shell still holds its handle: each sidecar gets a thread of its own that
// waits for exactly that process. Quit does not wait for it, an ended sidecar never stays a
// zombie (not even when no later start comes), and the shell's other children are left alone
// (no wait for any child, no SIGCHLD handler).
//
// The sidecar is known by its process id alone (no process descriptor, which older kernels and
// some sandboxes refuse). An id may name another process once it has been collected, so the
// reaper collects under the same lock under which kill() looks whether it still may signal.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace app {

class SidecarExit {
 public:
  explicit SidecarExit(pid_t pid) : pid_(pid) {}
  SidecarExit(const SidecarExit&) = delete;
  SidecarExit& operator=(const SidecarExit&) = delete;

  // SIGKILL unless the process has been collected; errors ignored. Never blocks on the process.
  void kill();
  // Returns once the process has ended and been collected.
  void wait_until_collected();
  // The reaper's body: waits for the process to end, then collects it.
  void collect_when_ended();

 private:
  const pid_t pid_;
  std::mutex mutex_;
  std::condition_variable collected_changed_;
  bool collected_ = false;
};

// Starts the reaper thread of the sidecar `pid`. A thread that cannot be started ends the
// process, as for the output reader.
std::shared_ptr<SidecarExit> reap_when_ended(pid_t pid);

}  // namespace app
