// A fault for the end-to-end update test, loaded into the application with LD_PRELOAD: the first
// rename(2) whose destination is QUILLET_FAULT_RENAME_ONTO fails with EIO; every other rename,
// later ones onto that path included, goes through. With the installed bundle's path there, the
// install moves the old bundle aside, cannot put the new one in its place, and must move the old
// one back, which is the failure a disk error at the worst moment would cause.
//
// Every rename from or onto that path is appended to QUILLET_FAULT_RENAME_LOG, one line each:
// source, tab, destination, tab, "ok" or "failed", so the test can tell the order of the moves.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using RenameFn = int (*)(const char*, const char*);

std::atomic<bool> fired{false};

RenameFn next_rename() {
  static RenameFn next = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return next;
}

const char* target() {
  const char* path = std::getenv("QUILLET_FAULT_RENAME_ONTO");
  return path && *path ? path : nullptr;
}

bool is_target(const char* path) { return path && target() && std::strcmp(path, target()) == 0; }

void record(const char* from, const char* to, bool ok) {
  const char* log = std::getenv("QUILLET_FAULT_RENAME_LOG");
  if (!log || !*log || !from || !to || !(is_target(from) || is_target(to))) return;
  std::string line = std::string(from) + "\t" + to + (ok ? "\tok\n" : "\tfailed\n");
  int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  [[maybe_unused]] ssize_t written = write(fd, line.data(), line.size());
  close(fd);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (is_target(to) && !fired.exchange(true)) {
    record(from, to, false);
    errno = EIO;
    return -1;
  }
  RenameFn next = next_rename();
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  int result = next(from, to);
  int saved = errno;
  record(from, to, result == 0);
  errno = saved;
  return result;
}
