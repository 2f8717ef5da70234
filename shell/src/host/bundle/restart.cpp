/*
 * Finds the running executable through /proc and maps it onto a bundle layout
 * (…/X.app/Contents/MacOS/exe) when it lies in one. It reads the bundle's Info.plist to name the
 * program a restart should start. new_instance_program resolves and checks that program before
 * anything is torn down. start_new_instance spawns it with this process's arguments and an
 * adjusted environment. wait_for_take_over then polls until the child ends, listens on the
 * single-instance socket, or the limit passes. Both values read at start-up live in
 * namespace-scope constants initialised before main.
 */
#include "host/bundle/restart.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <thread>

#include "util/os_error.hpp"

extern char** environ;

namespace host {
namespace fs = std::filesystem;

namespace {

// Read at start-up: an installed update renames the running bundle into a temporary folder and
// deletes it, after which /proc/self/exe names that deleted place instead of the bundle.
const std::optional<fs::path> kLaunchExecutable = current_executable();

// Read before main, while no other thread can be reading the environment.
const std::optional<std::string> kUpdateDidNotStart = [] {
  // The value is copied before unsetenv, because the pointer getenv returned may no longer be
  // valid once the entry is removed.
  const char* value = std::getenv(kUpdateDidNotStartVariable);
  if (!value) return std::optional<std::string>();
  std::string version = value;
  unsetenv(kUpdateDidNotStartVariable);
  return std::optional<std::string>(version);
}();

// Example: /x/App.app/Contents/MacOS/app gives parent "MacOS", whose parent is "Contents", so this
// is true.
bool in_bundle(const fs::path& executable) {
  fs::path macos = executable.parent_path();
  return macos.filename() == "MacOS" && macos.parent_path().filename() == "Contents";
}

}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code ec;
  // /proc/self/exe is a symbolic link to the running file, so reading the link gives its path.
  auto path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
}

std::optional<fs::path> resource_folder() {
  auto exe = current_executable();
  if (!exe) return std::nullopt;
  return resource_dir_for(*exe);
}

std::vector<std::string> current_command_line() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string_view rest = raw;
  // /proc/self/cmdline separates arguments with NUL and ends with one. "a\0b\0" gives {"a","b"},
  // because the loop stops when nothing is left after the last NUL. Empty arguments in between are
  // kept: "a\0\0b\0" gives {"a","","b"}.
  while (!rest.empty()) {
    std::size_t zero = rest.find('\0');
    args.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  return args;
}

fs::path resource_dir_for(const fs::path& executable) {
  // Example: /x/App.app/Contents/MacOS/app gives /x/App.app/Contents/Resources, and /opt/app/run
  // gives /opt/app.
  if (in_bundle(executable)) return executable.parent_path().parent_path() / "Resources";
  return executable.parent_path();
}

std::optional<fs::path> bundle_dir_for(const fs::path& executable) {
  if (!in_bundle(executable)) return std::nullopt;
  // Example: /x/App.app/Contents/MacOS/app gives /x/App.app.
  return executable.parent_path().parent_path().parent_path();
}

std::optional<std::string> plist_bundle_executable(const std::string& text) {
  const std::string key = "<key>CFBundleExecutable</key>";
  std::size_t k = text.find(key);
  if (k == std::string::npos) return std::nullopt;
  std::size_t open = text.find("<string>", k + key.size());
  if (open == std::string::npos) return std::nullopt;
  // Only white space may stand between the key and its value.
  for (std::size_t i = k + key.size(); i < open; ++i)
    if (text[i] != ' ' && text[i] != '\t' && text[i] != '\n' && text[i] != '\r') return std::nullopt;
  // 8 is the length of "<string>".
  open += 8;
  std::size_t close = text.find("</string>", open);
  if (close == std::string::npos || close == open) return std::nullopt;
  std::string name = text.substr(open, close - open);
  // Rejecting '/', "." and ".." keeps the result a file directly inside Contents/MacOS.
  if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  return name;
}

fs::path restart_target_for(const fs::path& executable) {
  if (!in_bundle(executable)) return executable;
  std::ifstream in(executable.parent_path().parent_path() / "Info.plist");
  if (!in) return executable;
  std::stringstream text;
  text << in.rdbuf();
  auto name = plist_bundle_executable(text.str());
  if (!name) return executable;
  return executable.parent_path() / *name;
}

util::Result<void> check_startable(const fs::path& program) {
  struct stat info {};
  int error = 0;
  // stat follows symbolic links, so a link to a regular executable passes.
  if (stat(program.c_str(), &info) != 0)
    error = errno;
  else if (!S_ISREG(info.st_mode))
    error = EACCES;  // what starting a folder or a device gives
  else if (faccessat(AT_FDCWD, program.c_str(), X_OK, AT_EACCESS) != 0)
    error = errno;
  if (error == 0) return {};
  return util::fail("the new program " + program.string() + " cannot be started: " + util::os_error_text(error));
}

util::Result<fs::path> new_instance_program() {
  // The path read at start-up is preferred, because after an update /proc/self/exe names the
  // deleted file.
  auto exe = kLaunchExecutable ? kLaunchExecutable : current_executable();
  if (!exe) return util::fail("the location of the running program cannot be determined");
  // After an update the running file was replaced; /proc/self/exe then reads "... (deleted)".
  std::string path = exe->string();
  const std::string deleted = " (deleted)";
  // Example: "/opt/app/run (deleted)" becomes "/opt/app/run". A path that is exactly " (deleted)"
  // is left as it is.
  if (path.size() > deleted.size() && path.ends_with(deleted)) path.resize(path.size() - deleted.size());
  fs::path target = restart_target_for(path);
  if (auto startable = check_startable(target); !startable) return util::fail(startable.error());
  return target;
}

util::Result<pid_t> start_new_instance(const fs::path& program, const std::vector<std::string>& extra_environment) {
  std::vector<std::string> args = current_command_line();
  // When cmdline could not be read, the argument list is just the program. Otherwise argv[0] is
  // replaced by the target even when this process was started under another name.
  if (args.empty()) args.push_back(program.string());
  args[0] = program.string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> extra = extra_environment;
  std::vector<char*> envp;
  // An inherited entry is dropped when an extra entry starts with its name followed by '='.
  // Example: HOME=/h with the extra HOME=/x leaves only HOME=/x, appended after the inherited
  // entries.
  for (char** entry = environ; *entry; ++entry) {
    std::string_view name(*entry, std::strcspn(*entry, "="));
    bool replaced = false;
    for (const auto& e : extra)
      if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') replaced = true;
    if (!replaced) envp.push_back(*entry);
  }
  for (auto& e : extra) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  // Without file actions or attributes, the child inherits every descriptor not marked
  // close-on-exec, including the standard streams.
  if (int error = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()); error != 0)
    return util::fail("the new program " + program.string() + " could not be started: " + util::os_error_text(error));
  return pid;
}

std::string wait_status_text(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    int number = WTERMSIG(status);
    // sigdescr_np gives null for a number it has no description for, and then no name is appended.
    const char* name = sigdescr_np(number);
    return "was killed by signal " + std::to_string(number) + (name ? " (" + std::string(name) + ")" : "");
  }
  return "ended with wait status " + std::to_string(status);
}

bool listens_at(pid_t pid, const std::string& socket_path) {
  // The kernel's table of Unix-domain sockets names each bound socket's path and whether it
  // listens; a socket's name stays after its file is removed, so the socket must also be one
  // of `pid`'s own descriptors. Asking the socket itself would be a second start.
  constexpr unsigned long kAcceptsConnections = 0x10000;  // __SO_ACCEPTCON
  std::ifstream table("/proc/net/unix");
  std::vector<std::string> listening;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode;
    // The columns are Num, RefCount, Protocol, Flags, Type, St and Inode. The path, when the
    // socket has one, is the rest of the line.
    if (!(fields >> slot >> references >> protocol >> flags >> type >> state >> inode)) continue;
    std::string path;
    std::getline(fields >> std::ws, path);
    if (path != socket_path || (std::strtoul(flags.c_str(), nullptr, 16) & kAcceptsConnections) == 0) continue;
    // This is the text that reading a socket descriptor's link in /proc/<pid>/fd gives.
    listening.push_back("socket:[" + inode + "]");
  }
  if (listening.empty()) return false;
  std::error_code ec;
  // If the process's fd folder cannot be read (for example it has ended), ec is set and the loop
  // runs zero times, so the result is false.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    auto target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    for (const auto& socket : listening)
      if (target == socket) return true;
  }
  return false;
}

TakeOver wait_for_take_over(pid_t pid, const std::optional<std::string>& socket_path, std::chrono::milliseconds limit) {
  // Nothing announces that a socket has begun to listen, so the wait looks a few times a
  // second; it runs once, in a process that has nothing else left to do.
  constexpr auto kLookEvery = std::chrono::milliseconds(50);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    // With WNOHANG, waitpid gives 0 while the child still runs. An ended child is reported and
    // collected before any socket check, and EINTR just leads to another round.
    pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) return {TakeOver::Ended, wait_status_text(status)};
    if (ended < 0 && errno != EINTR) return {TakeOver::Ended, "could not be waited for: " + util::os_error_text(errno)};
    if (socket_path && listens_at(pid, *socket_path)) return {TakeOver::Listening, {}};
    // The deadline is checked only after a look, so even a zero limit checks once.
    if (std::chrono::steady_clock::now() >= deadline) return {TakeOver::StillRunning, {}};
    std::this_thread::sleep_for(kLookEvery);
  }
}

const std::optional<std::string>& update_that_did_not_start() { return kUpdateDidNotStart; }

}  // namespace host
