#include "file_system_sandbox.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>

namespace fuzz::sandbox {
namespace {

// Room for any unpacked input (inputs are a few kilobytes); a runaway writer meets ENOSPC.
constexpr const char* kTmpfsOptions = "size=16m,nr_inodes=4096,mode=0755";

int g_world = -1;      // the sandbox's root (O_PATH)
int g_real_root = -1;  // the real root and working folder, to come back to
int g_real_cwd = -1;
std::atomic<bool> g_inside{false};

// Signals whose handlers may save the input (a crash, a time-out): they must run outside.
constexpr int kSavingSignals[] = {SIGABRT, SIGALRM, SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction g_previous[std::size(kSavingSignals)];

[[noreturn]] void give_up(const char* step) {
  std::fprintf(stderr,
               "The file-system sandbox cannot be made (%s: %s). Without it an unpacking that escapes its folder "
               "would write to this machine's files, so the run stops here.\n",
               step, std::strerror(errno));
  std::_Exit(1);
}

bool write_file(const char* path, const std::string& text) {
  int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

// An ordinary user becomes root of a user namespace of its own, mapped to itself, which lets it
// make mount namespaces and mounts there.
void become_root_of_own_user_namespace() {
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER) != 0) give_up("unshare(CLONE_NEWUSER)");
  if (!write_file("/proc/self/setgroups", "deny")) give_up("/proc/self/setgroups");
  if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")) give_up("/proc/self/uid_map");
  if (!write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) give_up("/proc/self/gid_map");
}

void run_previous(std::size_t index, int signal, siginfo_t* info, void* context) {
  const struct sigaction& previous = g_previous[index];
  if (previous.sa_flags & SA_SIGINFO) {
    if (previous.sa_sigaction) previous.sa_sigaction(signal, info, context);
    return;
  }
  if (previous.sa_handler == SIG_IGN) return;
  if (previous.sa_handler != SIG_DFL && previous.sa_handler) {
    previous.sa_handler(signal);
    return;
  }
  ::signal(signal, SIG_DFL);
  raise(signal);
}

void enter_world() {
  if (fchdir(g_world) != 0 || chroot(".") != 0 || chdir("/") != 0) give_up("entering");
  g_inside = true;
}

// The fuzzer's handler saves the input only when the signal is fatal (a time-out alarm is not,
// until the input has run too long); when it comes back, the interrupted code goes on inside,
// in the folder it was in.
void on_saving_signal(int signal, siginfo_t* info, void* context) {
  int saved_errno = errno;
  int here = g_inside ? open(".", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1;
  bool was_inside = g_inside;
  leave();
  for (std::size_t i = 0; i < std::size(kSavingSignals); ++i)
    if (kSavingSignals[i] == signal) run_previous(i, signal, info, context);
  if (was_inside) {
    if (fchdir(g_world) != 0 || chroot(".") != 0 || (here >= 0 ? fchdir(here) : chdir("/")) != 0) _exit(1);
    g_inside = true;
  }
  if (here >= 0) close(here);
  errno = saved_errno;
}

// Put in front of the fuzzer's handlers, which exist only once the fuzzing has begun.
void leave_before_saving_signals() {
  static bool done = false;
  if (done) return;
  done = true;
  for (std::size_t i = 0; i < std::size(kSavingSignals); ++i) {
    struct sigaction action {};
    action.sa_sigaction = on_saving_signal;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    if (sigaction(kSavingSignals[i], &action, &g_previous[i]) != 0) give_up("sigaction");
  }
}

}  // namespace

void create() {
  if (geteuid() != 0) become_root_of_own_user_namespace();
  if (unshare(CLONE_NEWNS) != 0) give_up("unshare(CLONE_NEWNS)");
  // Nothing mounted here may reach the machine's own mount namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) give_up("making the mounts private");

  // Mounted on a fresh folder only long enough to hold it open; then detached and the folder
  // removed, so that the sandbox has no path anywhere and nothing of it outlives the process.
  std::string point = (std::filesystem::temp_directory_path() / "quillet-fuzz-sandbox-XXXXXX").string();
  if (!mkdtemp(point.data())) give_up("mkdtemp");
  if (mount("tmpfs", point.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, kTmpfsOptions) != 0) {
    int error = errno;
    rmdir(point.c_str());
    errno = error;
    give_up("mounting a tmpfs");
  }
  g_world = open(point.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_world < 0) give_up("opening the tmpfs");
  if (umount2(point.c_str(), MNT_DETACH) != 0) give_up("detaching the tmpfs");
  if (rmdir(point.c_str()) != 0) give_up("removing the mount point");

  g_real_root = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  g_real_cwd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_real_root < 0 || g_real_cwd < 0) give_up("opening the real root");

  // Proof that it holds: the sandbox starts empty and writable, and what is made inside is not
  // in the real root.
  enter_world();
  std::error_code ec;
  bool empty = std::filesystem::is_empty("/", ec) && !ec;
  bool writable = mkdir("/probe", 0700) == 0;
  leave();
  struct stat info {};
  bool outside = fstatat(g_real_root, "probe", &info, AT_SYMLINK_NOFOLLOW) == 0;
  if (!empty || !writable || outside) {
    errno = EINVAL;
    give_up("checking that it is empty, writable and apart");
  }
  enter_world();
  rmdir("/probe");
  leave();
}

void enter() {
  leave_before_saving_signals();
  enter_world();
}

void leave() {
  if (!g_inside.exchange(false)) return;
  // Nothing else can be done in a signal handler when this fails; the report goes on regardless.
  if (fchdir(g_real_root) == 0 && chroot(".") == 0) fchdir(g_real_cwd);
}

}  // namespace fuzz::sandbox

// The sanitizers call these, when defined, before they print a report and before the fuzzer
// saves the crash input.
extern "C" void __asan_on_error() { fuzz::sandbox::leave(); }
extern "C" void __ubsan_on_report() { fuzz::sandbox::leave(); }
