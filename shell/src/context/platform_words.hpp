#pragma once
// The words that name this machine's platform to the outside: the keys under which the update
// manifest lists this platform's package, and the target name in the sidecar executable's file
// name. Both come from the operating system and architecture the program is built for.

#include <array>
#include <string>
#include <string_view>

namespace context {

enum class Os { Linux, MacOs };
enum class Arch { X86_64, Aarch64 };

constexpr std::string_view os_word(Os os) { return os == Os::Linux ? "linux" : "darwin"; }
constexpr std::string_view arch_word(Arch arch) { return arch == Arch::X86_64 ? "x86_64" : "aarch64"; }

// Tried in this order: the application package's key first, then the plain platform key.
inline std::array<std::string, 2> update_target_keys(Os os, Arch arch) {
  std::string platform = std::string(os_word(os)) + "-" + std::string(arch_word(arch));
  return {platform + "-app", platform};
}

// The compiler's target name for the platform, as the sidecar's build names its executable.
inline std::string sidecar_target(Os os, Arch arch) {
  return std::string(arch_word(arch)) + (os == Os::Linux ? "-unknown-linux-gnu" : "-apple-darwin");
}

#if defined(__APPLE__)
inline constexpr Os kBuildOs = Os::MacOs;
#elif defined(__linux__)
inline constexpr Os kBuildOs = Os::Linux;
#else
#error "no platform words for this operating system"
#endif

#if defined(__x86_64__)
inline constexpr Arch kBuildArch = Arch::X86_64;
#elif defined(__aarch64__)
inline constexpr Arch kBuildArch = Arch::Aarch64;
#else
#error "no platform words for this architecture"
#endif

// This build's row.
inline const std::array<std::string, 2> kUpdateTargetKeys = update_target_keys(kBuildOs, kBuildArch);
inline const std::string kSidecarFileName = "sidecar-" + sidecar_target(kBuildOs, kBuildArch);

}  // namespace context
