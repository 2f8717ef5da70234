#include "app/sidecar/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/fd.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace app {
namespace {

constexpr std::string_view kDataVariable = "ORVANE_DATA=";

// Both ends close-on-exec.
struct Pipe {
  util::Fd read_end;
  util::Fd write_end;
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
    return 0;
  }
};

template <class T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { ok_ = Init(&value_) == 0; }
  ~SpawnObject() {
    if (ok_) Destroy(&value_);
  }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  bool ok() const { return ok_; }
  T* get() { return &value_; }

 private:
  T value_;
  bool ok_ = false;
};

using FileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttributes = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Dispositions and the mask survive exec: a sidecar that inherited the shell's ignored SIGPIPE
// would never die of writing to a closed pipe, and one started from a thread that blocks a
// signal would never receive it.
int reset_signals(SpawnAttributes& attributes) {
  if (!attributes.ok()) return ENOMEM;
  // Every bit set, not sigfillset: that leaves out the two signals the C library keeps for its
  // threads, and the spawn then leaves them ignored in the child.
  sigset_t every;
  std::memset(&every, 0xff, sizeof every);
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(attributes.get(), &every);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attributes.get(), &none);
  if (rc == 0) rc = posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  return rc;
}

}  // namespace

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
  if (int error = input.open()) return util::fail(util::os_error_text(error));
  if (int error = output.open()) return util::fail(util::os_error_text(error));

  // dup2 in the child clears close-on-exec on 0 and 1 only; the pipe ends themselves stay
  // close-on-exec and vanish at exec.
  FileActions actions;
  int rc = actions.ok() ? 0 : ENOMEM;
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), input.read_end.get(), STDIN_FILENO);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
  // Descriptors the shell itself was started with (not opened by it, so not necessarily
  // close-on-exec) are not the sidecar's business either.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
  SpawnAttributes attributes;
  if (rc == 0) rc = reset_signals(attributes);
  if (rc != 0) return util::fail(util::os_error_text(rc));

  std::string program = candidate.program.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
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
           ? posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data())
           : posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (rc != 0) return util::fail(util::os_error_text(rc));
  return StartedSidecar{pid, input.write_end.release(), output.read_end.release()};
}

}  // namespace app
