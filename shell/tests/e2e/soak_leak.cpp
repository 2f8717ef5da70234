// A leak for checking that the soak sees one, loaded into the application with LD_PRELOAD: every
// process start through posix_spawn or posix_spawnp (the shell starts each sidecar so, once per
// restart) first allocates QUILLET_LEAK_KIB KiB, writes every byte of it and drops the pointer,
// and opens QUILLET_LEAK_DESCRIPTORS descriptors that it never closes. Without the variables, or
// with 0, nothing is taken.

#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using SpawnFn = int (*)(pid_t*, const char*, const posix_spawn_file_actions_t*, const posix_spawnattr_t*, char* const[],
                        char* const[]);

unsigned long setting(const char* name) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::strtoul(text, nullptr, 10) : 0;
}

void leak() {
  for (unsigned long i = setting("QUILLET_LEAK_DESCRIPTORS"); i > 0; --i) ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const unsigned long kib = setting("QUILLET_LEAK_KIB");
  if (kib == 0) return;
  const std::size_t bytes = kib * 1024;
  // Written, so the pages are really taken; volatile, so the writes are not left out.
  auto* lost = static_cast<volatile unsigned char*>(std::malloc(bytes));
  if (lost == nullptr) return;
  for (std::size_t i = 0; i < bytes; ++i) lost[i] = static_cast<unsigned char>(i);
}

int forward(const char* name, pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  auto next = reinterpret_cast<SpawnFn>(dlsym(RTLD_NEXT, name));
  if (next == nullptr) return ENOSYS;
  leak();
  return next(pid, path, actions, attributes, argv, envp);
}

}  // namespace

extern "C" int posix_spawn(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                           const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return forward("posix_spawn", pid, path, actions, attributes, argv, envp);
}

extern "C" int posix_spawnp(pid_t* pid, const char* file, const posix_spawn_file_actions_t* actions,
                            const posix_spawnattr_t* attributes, char* const argv[], char* const envp[]) {
  return forward("posix_spawnp", pid, file, actions, attributes, argv, envp);
}
