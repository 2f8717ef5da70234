/*
 * Starts the sidecar with posix_spawn or posix_spawnp, with one pipe as its standard input and
 * another as its standard output; standard error is inherited. Its environment is the shell's own,
 * with every ORVANE_DATA entry replaced by one that names the data folder. On success the caller
 * owns the pid, the write end of the input pipe and the read end of the output pipe. On any
 * failure, every descriptor opened here is closed and the error text is returned.
 */
#include "app/sidecar_process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>

#include "util/os_error.hpp"

extern char** environ;

namespace app {
namespace {

constexpr std::string_view kDataVariable = "ORVANE_DATA=";

struct Pipe {
  int read_end = -1;
  int write_end = -1;
};

void close_if_open(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

class FileActions {
 public:
  // ok_ records whether init succeeded, so the destructor destroys only an initialized object and
  // a failed one is never used for the spawn.
  FileActions() { ok_ = posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

}  // namespace

// Keeps the inherited entries in order, drops each one that starts with ORVANE_DATA= (duplicates
// included) and appends exactly one; a null inherited list yields that single entry.
std::vector<std::string> sidecar_environment(char* const* inherited, const std::filesystem::path& data_folder) {
  std::vector<std::string> env;
  for (char* const* entry = inherited; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with(kDataVariable)) env.emplace_back(text);
  }
  env.push_back(std::string(kDataVariable) + data_folder.string());
  return env;
}

util::Result<StartedSidecar> start_sidecar_process(const SidecarCandidate& candidate,
                                                   const std::filesystem::path& data_folder) {
  Pipe input;
  Pipe output;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return util::fail(util::last_os_error_text());
  input = {fds[0], fds[1]};
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    std::string error = util::last_os_error_text();
    close_if_open(input.read_end);
    close_if_open(input.write_end);
    return util::fail(error);
  }
  output = {fds[0], fds[1]};
  auto close_all = [&] {
    close_if_open(input.read_end);
    close_if_open(input.write_end);
    close_if_open(output.read_end);
    close_if_open(output.write_end);
  };

  // dup2 in the child clears close-on-exec on 0 and 1 only; the pipe ends themselves stay
  // close-on-exec and vanish at exec.
  FileActions actions;
  int rc = actions.ok() ? 0 : ENOMEM;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), input.read_end, STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), output.write_end, STDOUT_FILENO);
  // Descriptors the shell itself was started with (not opened by it, so not necessarily
  // close-on-exec) are not the sidecar's business either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  if (rc != 0) {
    close_all();
    return util::fail(util::os_error_text(rc));
  }

  std::string program = candidate.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  // argv needs non-const char pointers, so the arguments are copied into a local vector that
  // outlives the spawn call.
  std::vector<std::string> arguments = candidate.arguments;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> env = sidecar_environment(environ, data_folder);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches the shell's own PATH, which the sidecar inherits unchanged.
  rc = candidate.from_search_path
           ? posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data())
           : posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
  // The parent closes the child's ends whether or not the spawn worked; a write end kept open here
  // would keep the reader from ever seeing the end of the stream.
  close_if_open(input.read_end);
  close_if_open(output.write_end);
  if (rc != 0) {
    close_all();
    return util::fail(util::os_error_text(rc));
  }
  return StartedSidecar{pid, input.write_end, output.read_end};
}

}  // namespace app
