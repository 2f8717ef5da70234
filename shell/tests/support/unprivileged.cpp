/*
 * Drops from root to the nobody user in a forked child, so a test step meets ordinary permission
 * checks while the test process keeps its rights. The child sends back the text the step returned,
 * or an exception message, through a pipe. The parent throws on a non-zero exit.
 * give_to_unprivileged hands files over beforehand, and mount_private_tmpfs fits into
 * as_root_first, which runs in the child while it is still root.
 */
#include "support/unprivileged.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

namespace {

constexpr uid_t kNobodyFallback = 65534;

// Stops at an error or a zero-byte write, and the parent then gets whatever text had arrived.
void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

[[noreturn]] void child(int out, const std::function<std::string()>& step, const std::function<void()>& as_root_first) {
  int status = 0;
  std::string text;
  try {
    if (as_root_first) as_root_first();
    // Groups and the group id are changed before the user id, since after setuid the process no
    // longer has the rights to change them.
    if (setgroups(0, nullptr) != 0 || setgid(unprivileged_gid()) != 0 || setuid(unprivileged_uid()) != 0)
      throw std::system_error(errno, std::generic_category(), "changing to the unprivileged user");
    text = step();
  } catch (const std::exception& error) {
    text = error.what();
    // Status 2 makes the parent throw with this message as the text.
    status = 2;
  }
  write_all(out, text);
  ::close(out);
  // No exit handlers: they belong to the parent's test run.
  _exit(status);
}

}  // namespace

bool can_become_unprivileged() { return geteuid() == 0; }

uid_t unprivileged_uid() {
  const passwd* user = getpwnam("nobody");
  return user ? user->pw_uid : kNobodyFallback;
}

gid_t unprivileged_gid() {
  const group* g = getgrnam("nogroup");
  if (!g) g = getgrnam("nobody");
  return g ? g->gr_gid : kNobodyFallback;
}

void give_to_unprivileged(const fs::path& root) {
  auto give = [](const fs::path& path) {
    if (lchown(path.c_str(), unprivileged_uid(), unprivileged_gid()) != 0)
      throw std::system_error(errno, std::generic_category(), "lchown " + path.string());
  };
  give(root);
  // symlink_status keeps a link to a directory from being walked into, and the iterator does not
  // follow directory links either.
  if (fs::is_directory(fs::symlink_status(root)))
    for (const auto& entry : fs::recursive_directory_iterator(root)) give(entry.path());
}

std::string run_unprivileged(const std::function<std::string()>& step, const std::function<void()>& as_root_first) {
  int pipe_fds[2];
  // Close-on-exec keeps the write end out of any program the step executes, so the read below ends
  // when the child exits.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe");
  pid_t pid = fork();
  if (pid < 0) {
    int error = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    throw std::system_error(error, std::generic_category(), "fork");
  }
  if (pid == 0) {
    ::close(pipe_fds[0]);
    child(pipe_fds[1], step, as_root_first);
  }
  ::close(pipe_fds[1]);
  std::string text;
  char buffer[4096];
  // The pipe is drained before waitpid, because a child writing more than the pipe holds would
  // otherwise block and never exit.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the unprivileged step failed (wait status " + std::to_string(status) + "): " + text);
  return text;
}

void mount_private_tmpfs(const fs::path& folder, const std::string& options) {
  if (unshare(CLONE_NEWNS) != 0) throw std::system_error(errno, std::generic_category(), "unshare(CLONE_NEWNS)");
  // Mounts made from here on must not reach the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::system_error(errno, std::generic_category(), "making mounts private");
  if (mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "mount tmpfs on " + folder.string());
}

}  // namespace test_support
