#pragma once
// Starting one sidecar process: standard input and output as pipes, standard error inherited,
// the environment plus ORVANE_DATA. The child inherits nothing else: every descriptor the shell
// opens is close-on-exec, and it starts with every signal at its default action and none blocked
// (the shell itself ignores SIGPIPE).

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/sidecar/plan.hpp"
#include "util/result.hpp"

namespace app {

struct StartedSidecar {
  pid_t pid = -1;
  int stdin_fd = -1;   // writing end, never written
  int stdout_fd = -1;  // reading end
};

// The inherited environment with ORVANE_DATA set to `data_folder` (replacing an inherited one).
std::vector<std::string> sidecar_environment(char* const* inherited, const std::filesystem::path& data_folder);

// Errors are the operating system's text of the failed step.
util::Result<StartedSidecar> start_sidecar_process(const SidecarCandidate& candidate,
                                                   const std::filesystem::path& data_folder);

}  // namespace app
