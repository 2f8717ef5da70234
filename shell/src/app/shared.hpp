#pragma once
// The shell's one mutable record shared between threads, behind one lock. Every holder takes the
// lock for one short step (read, set, replace or take a field) and never across socket I/O, a
// sleep, a process start, a log write or an event emission.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace app {

// The sidecar's loopback endpoint. Only an accepted handshake creates one: port never 0,
// token never empty.
struct IpcInfo {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const IpcInfo&) const = default;
};

// The handle of a running sidecar: its process id, a process descriptor and the writing end of
// its standard-input pipe. Releasing it closes both; it neither signals nor waits for the process.
// The kill goes through the descriptor: the sidecar's reaper may collect it while the handle is
// still held, and its id may then belong to another process.
class SidecarProcess {
 public:
  SidecarProcess(pid_t pid, int pidfd, int stdin_fd) : pid_(pid), pidfd_(pidfd), stdin_fd_(stdin_fd) {}
  ~SidecarProcess();
  SidecarProcess(const SidecarProcess&) = delete;
  SidecarProcess& operator=(const SidecarProcess&) = delete;

  pid_t pid() const { return pid_; }
  // SIGKILL, errors ignored; one system call, safe under the lock.
  void kill() const;

 private:
  pid_t pid_;
  int pidfd_;
  int stdin_fd_;
};

struct SharedState {
  std::optional<IpcInfo> ipc;
  std::unique_ptr<SidecarProcess> child;
  bool quitting = false;
};

class Shared {
 public:
  // Runs one short step under the lock and returns its result.
  template <class F>
  auto locked(F&& step) {
    std::lock_guard lock(mutex_);
    return step(state_);
  }

  std::optional<IpcInfo> ipc() {
    return locked([](SharedState& s) { return s.ipc; });
  }
  bool quitting() {
    return locked([](SharedState& s) { return s.quitting; });
  }
  // Quit and the exit event: set quitting, take the sidecar out, kill it and release its handle,
  // all in one locked step so the output reader cannot restart it.
  void quit_and_kill_sidecar();

 private:
  std::mutex mutex_;
  SharedState state_;
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace app
