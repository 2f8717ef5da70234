#pragma once
// Where the running program lives, and how it starts itself again after an update.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace host {

// The file this process runs, as the system names it now; none when it cannot be read.
std::optional<std::filesystem::path> current_executable();

// The running program's resource folder (resource_dir_for its executable).
std::optional<std::filesystem::path> resource_folder();

// This process's arguments, program path first.
std::vector<std::string> current_command_line();

// Contents/Resources when the executable lies in Contents/MacOS of a bundle, else its own folder.
std::filesystem::path resource_dir_for(const std::filesystem::path& executable);

// The bundle folder (three levels above an executable inside Contents/MacOS), if any.
std::optional<std::filesystem::path> bundle_dir_for(const std::filesystem::path& executable);

// The program a restart starts: Contents/MacOS/<CFBundleExecutable of Contents/Info.plist> for an
// executable inside a bundle, else (or when that cannot be read) the executable itself.
std::filesystem::path restart_target_for(const std::filesystem::path& executable);

// CFBundleExecutable's string in an Info.plist text, if present.
std::optional<std::string> plist_bundle_executable(const std::string& plist_text);

// Whether `program` is a file this process may start: it exists, is a regular file (after links)
// and is executable for this process's effective user.
util::Result<void> check_startable(const std::filesystem::path& program);

// The restart target of the program this process was started as, once check_startable passes.
// Asked before anything is torn down, so that a restart that cannot happen leaves the
// application running.
util::Result<std::filesystem::path> new_instance_program();

// Starts `program` with this process's arguments (without the program name), standard streams
// and environment, with `extra_environment` ("NAME=value") in place of any entry of the same
// name; gives its process id.
util::Result<pid_t> start_new_instance(const std::filesystem::path& program,
                                       const std::vector<std::string>& extra_environment = {});

// How a started program fared while its starter waited for it to take over.
struct TakeOver {
  enum Kind {
    Listening,     // it listens on the single-instance socket: it runs and is the instance now
    Ended,         // it ended first; collected, so no zombie is left
    StillRunning,  // neither within the limit
  } kind;
  std::string ended_how;  // for Ended: "exited with status 127", "was killed by signal 9 (Killed)"
};

// Waits, at most `limit`, until the child `pid` listens on the Unix-domain socket at
// `socket_path` or ends. Without a socket path only its end can be seen.
TakeOver wait_for_take_over(pid_t pid, const std::optional<std::string>& socket_path, std::chrono::milliseconds limit);

// Whether the process `pid` itself listens on the Unix-domain socket bound at `socket_path`.
bool listens_at(pid_t pid, const std::string& socket_path);

// A wait status in words: "exited with status 127", "was killed by signal 9 (Killed)".
std::string wait_status_text(int status);

// The environment entry that tells a program started again after an update whose program did
// not start which version that was, so that it does not install the same one at once again.
inline constexpr const char* kUpdateDidNotStartVariable = "QUILLET_UPDATE_DID_NOT_START";
// That version, read (and removed from the environment, so that no child inherits it) before
// any thread runs; none for an ordinary start.
const std::optional<std::string>& update_that_did_not_start();

}  // namespace host
