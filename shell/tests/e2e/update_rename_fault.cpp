// A fault for the end-to-end update test, loaded into the application with LD_PRELOAD: the first
// rename(2) whose destination is QUILLET_FAULT_RENAME_ONTO fails with EIO; every other rename,
// later ones onto that path included, goes through. With the installed bundle's path there, the
// install moves the old bundle aside, cannot put the new one in its place, and must move the old
// one back, which is the failure a disk error at the worst moment would cause.

#include <dlfcn.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using RenameFn = int (*)(const char*, const char*);

std::atomic<bool> fired{false};

RenameFn next_rename() {
  static RenameFn next = reinterpret_cast<RenameFn>(dlsym(RTLD_NEXT, "rename"));
  return next;
}

bool should_fail(const char* destination) {
  const char* target = std::getenv("QUILLET_FAULT_RENAME_ONTO");
  if (!target || !*target || !destination || std::strcmp(destination, target) != 0) return false;
  return !fired.exchange(true);
}

}  // namespace

extern "C" int rename(const char* from, const char* to) {
  if (should_fail(to)) {
    errno = EIO;
    return -1;
  }
  RenameFn next = next_rename();
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(from, to);
}
