#pragma once
// Which program runs as the sidecar, where its data lives and how long the restart pause
// lasts. The shell uses the default plan; tests give their own candidates, data folder and a
// shorter pause.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shared.hpp"
#include "host/host.hpp"

namespace app {

struct SidecarCandidate {
  // A path, or a bare name looked up on the inherited PATH when `from_search_path` is set.
  std::filesystem::path program;
  std::vector<std::string> arguments;
  // A search-path candidate is always chosen; a path candidate only when its path exists, and
  // it is made executable (mode 755) before each start.
  bool from_search_path = false;
};

struct SidecarPlan {
  std::vector<SidecarCandidate> candidates;          // tried in order
  std::optional<std::filesystem::path> data_folder;  // none: data_folder() at each start
  std::chrono::milliseconds restart_pause{1000};
};

// The shipped executable in the resource folder, then the development build beside the
// project folder, then the development script run by node.
SidecarPlan default_sidecar_plan(const std::optional<std::filesystem::path>& resource_dir,
                                 std::string_view build_project_folder);

// The first candidate that qualifies, or none when no candidate does.
std::optional<SidecarCandidate> choose_sidecar(const std::vector<SidecarCandidate>& candidates);

// spawn_sidecar with an explicit plan, kept for every restart of this line of sidecars.
void spawn_sidecar(host::AppHandle app, SharedRef shared, SidecarPlan plan);

}  // namespace app
