#include "app/sidecar/supervisor.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "app/sidecar/endpoint_event.hpp"
#include "app/sidecar/handshake.hpp"
#include "app/sidecar/output.hpp"
#include "app/sidecar/plan.hpp"
#include "app/sidecar/process.hpp"
#include "app/sidecar/reaper.hpp"
#include "context/build_config.hpp"
#include "context/platform_words.hpp"
#include "host/bundle/restart.hpp"
#include "util/fd.hpp"
#include "util/log.hpp"
#include "util/os_error.hpp"
#include "util/utf8.hpp"

namespace app {
namespace {

// Handles one line or piece of one; false stops reading (it is not UTF-8 text).
bool handle_piece(const host::AppHandle& app, const SharedRef& shared, SidecarOutputReader& reader,
                  const SidecarLinePiece& piece) {
  if (!util::is_valid_utf8(piece.text)) return false;
  SidecarOutputAction action = reader.read(piece);
  if (action.endpoint) announce_endpoint(app, shared, *action.endpoint);
  if (action.log) util::write_log_line(*action.log);
  return true;
}

void read_output(const host::AppHandle& app, const SharedRef& shared, int output_fd) {
  char buffer[8192];
  SidecarLineFramer framer;
  SidecarOutputReader reader;
  for (;;) {
    ssize_t n = ::read(output_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    framer.append(std::string_view(buffer, static_cast<std::size_t>(n)));
    while (auto piece = framer.next_piece())
      if (!handle_piece(app, shared, reader, *piece)) return;
  }
  framer.finish();
  while (auto piece = framer.next_piece())
    if (!handle_piece(app, shared, reader, *piece)) return;
}

// The sidecar's own reaper collects it whenever it ends; a restart kills it first and waits for
// that, so that two sidecars never run side by side.
void supervise(host::AppHandle app, SharedRef shared, int output_fd, SidecarPlan plan) {
  {
    util::Fd output(output_fd);
    read_output(app, shared, output.get());
  }
  if (shared->quitting()) return;
  util::write_log_line("[shell] sidecar exited \u2014 restarting in 1s");
  std::unique_ptr<SidecarProcess> ended = shared->locked([](SharedState& s) {
    s.ipc.reset();
    return std::move(s.child);
  });
  // Its output has ended, but the process may live on: one that closed its output, or ignores
  // the line it was cut off at and its closed input, would go on working beside the next one.
  // Quit may have taken it meanwhile; Quit killed it then, and no restart follows.
  if (ended) {
    ended->kill();
    ended->wait_until_collected();
  }
  ended.reset();  // closes its standard input outside the lock
  std::this_thread::sleep_for(plan.restart_pause);
  // A Quit that came during the pause would find nothing to kill: do not start one it misses.
  if (shared->quitting()) return;
  spawn_sidecar(std::move(app), std::move(shared), std::move(plan));
}

void start_reader(host::AppHandle app, SharedRef shared, int output_fd, SidecarPlan plan) {
  try {
    std::thread(supervise, std::move(app), std::move(shared), output_fd, std::move(plan)).detach();
  } catch (const std::system_error& e) {
    host::fatal(std::string("failed to spawn the sidecar output reader thread: ") + e.what());
  }
}

void make_executable(const std::filesystem::path& program) {
  struct stat info {};
  if (::stat(program.c_str(), &info) == 0) (void)::chmod(program.c_str(), 0755);
}

}  // namespace

SidecarPlan default_sidecar_plan(const std::optional<std::filesystem::path>& resource_dir,
                                 std::string_view build_project_folder) {
  SidecarPlan plan;
  if (resource_dir) plan.candidates.push_back({*resource_dir / "binaries" / context::kSidecarFileName, {}, false});
  std::string project(build_project_folder);
  plan.candidates.push_back({project + "/../dist/sidecar/sidecar-x64", {}, false});
  plan.candidates.push_back({"node", {project + "/../src/sidecar.js"}, true});
  return plan;
}

std::optional<SidecarCandidate> choose_sidecar(const std::vector<SidecarCandidate>& candidates) {
  for (const auto& candidate : candidates) {
    if (candidate.from_search_path) return candidate;
    struct stat info {};
    if (::stat(candidate.program.c_str(), &info) == 0) return candidate;
  }
  return std::nullopt;
}

void spawn_sidecar(host::AppHandle app, SharedRef shared) {
  SidecarPlan plan = default_sidecar_plan(host::resource_folder(), build_config::kBuildProjectFolder);
  spawn_sidecar(std::move(app), std::move(shared), std::move(plan));
}

void spawn_sidecar(host::AppHandle app, SharedRef shared, SidecarPlan plan) {
  std::filesystem::path folder = plan.data_folder ? *plan.data_folder : data_folder();
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);

  std::optional<SidecarCandidate> candidate = choose_sidecar(plan.candidates);
  if (!candidate) {
    std::string program = plan.candidates.empty() ? std::string() : plan.candidates.back().program.string();
    util::write_log_line("[shell] sidecar spawn failed (" + program + "): " + util::os_error_text(ENOENT));
    return;
  }
  if (!candidate->from_search_path) make_executable(candidate->program);

  auto started = start_sidecar_process(*candidate, folder);
  if (!started) {
    util::write_log_line("[shell] sidecar spawn failed (" + candidate->program.string() + "): " + started.error());
    return;
  }
  auto handle = std::make_unique<SidecarProcess>(reap_when_ended(started->pid), started->stdin_fd);
  std::unique_ptr<SidecarProcess> released = shared->locked([&](SharedState& s) {
    // Quit may have come while this start ran; its kill missed this process, so kill it here.
    if (s.quitting) {
      handle->kill();
      return std::move(handle);
    }
    std::unique_ptr<SidecarProcess> old = std::move(s.child);
    s.child = std::move(handle);
    return old;
  });
  released.reset();
  start_reader(std::move(app), std::move(shared), started->stdout_fd, std::move(plan));
}

}  // namespace app
