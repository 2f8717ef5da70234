#pragma once
// Running a step of a test as an ordinary user. The tests run as root, whose rights reach
// everywhere; what a user meets when rights are missing can only be seen with them dropped.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>

namespace test_support {

// Whether this process may change its user (it runs as root).
bool can_become_unprivileged();

// The user and group "nobody".
uid_t unprivileged_uid();
gid_t unprivileged_gid();

// Hands `root` and everything under it (links themselves, not their targets) to "nobody".
void give_to_unprivileged(const std::filesystem::path& root);

// Runs `step` in a forked child as "nobody" (no supplementary groups) and returns the text it
// returned. `as_root_first` runs in the child before the user changes, for what only root may
// set up (a file system mounted in a mount namespace of the child's own, for example). Throws
// when the child cannot be run or does not end normally.
std::string run_unprivileged(const std::function<std::string()>& step, const std::function<void()>& as_root_first = {});

// A tmpfs mounted at `folder` in a new mount namespace of the calling process: another file
// system that nothing outside the process sees and that goes away with it. `options` as for
// mount -o ("size=64k" for a small one). Throws on failure.
void mount_private_tmpfs(const std::filesystem::path& folder, const std::string& options = "mode=1777");

}  // namespace test_support
