#pragma once
// The shell's one mutable record shared between threads, behind one lock. Every holder takes the
// lock for one short step (read, set, replace or take a field) and never across socket I/O, a
// sleep, a process start, a log write or an event emission.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/sidecar/reaper.hpp"
#include "util/fd.hpp"
#include "util/quit_signal.hpp"

namespace app {

// The sidecar's loopback endpoint. Only an accepted handshake creates one: port never 0,
// token never empty.
struct IpcInfo {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const IpcInfo&) const = default;
};

// The handle of a running sidecar: the writing end of its standard-input pipe and its exit
// record. Releasing it closes the pipe; it neither signals nor waits for the process.
class SidecarProcess {
 public:
  SidecarProcess(std::shared_ptr<SidecarExit> exit, int stdin_fd) : exit_(std::move(exit)), stdin_fd_(stdin_fd) {}

  // SIGKILL, errors ignored; one system call under a short lock, safe under the lock of Shared.
  void kill() const { exit_->kill(); }
  // Returns once the process has ended and been collected: a moment after kill().
  void wait_until_collected() const { exit_->wait_until_collected(); }

 private:
  std::shared_ptr<SidecarExit> exit_;
  util::Fd stdin_fd_;
};

// A loopback request waiting for a place among those in flight (see loopback/background.hpp).
struct WaitingRequest;

struct SharedState {
  std::optional<IpcInfo> ipc;
  // The endpoint the next "ipc-ready" event to the page carries, while that event waits for the
  // main thread (see sidecar/endpoint_event.hpp).
  std::optional<IpcInfo> ipc_event_waiting;
  std::unique_ptr<SidecarProcess> child;
  bool quitting = false;
  // Loopback requests running in the background, as "METHOD path", and those of the user's
  // actions waiting to follow them, at most one per method and path (see loopback/background.hpp).
  std::vector<std::string> requests_in_flight;
  std::vector<std::shared_ptr<WaitingRequest>> requests_waiting;
  // Counts the user's server choices: only the latest one's end shows the window.
  std::uint64_t server_choices = 0;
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
  // all in one locked step so the output reader cannot restart it. Then raises the quit signal,
  // which ends loopback requests in flight and the status thread's pause.
  void quit_and_kill_sidecar();
  const util::QuitSignal& quit_signal() const { return quit_signal_; }

 private:
  std::mutex mutex_;
  SharedState state_;
  util::QuitSignal quit_signal_;
};

using SharedRef = std::shared_ptr<Shared>;

}  // namespace app
