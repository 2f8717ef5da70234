#pragma once
// Collecting a sidecar's exit status the moment it ends, whatever became of its output and
// whether or not the shell still holds its handle: each sidecar gets a thread of its own that
// waits for exactly that process. Neither a restart nor Quit waits for it, an ended sidecar never
// stays a zombie (not even when no later start comes), and the shell's other children are left
// alone (no wait for any child, no SIGCHLD handler).

#include <sys/types.h>

namespace app {

// A thread that cannot be started ends the process, as for the output reader.
void reap_when_ended(pid_t pid);

}  // namespace app
