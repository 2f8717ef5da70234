#pragma once
// Collecting the exit status of sidecars whose output has ended, without ever waiting on one
// that still runs: each ended sidecar is waited for only until a deadline (the restart pause),
// and one still running then is kept on a list that every later start retries. Only the
// sidecars' own process ids are waited on, so other children of the shell are left alone.

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace app {

// Returns as soon as `pid` has been collected, or at `deadline` with it put on the pending list.
void collect_sidecar(pid_t pid, std::chrono::steady_clock::time_point deadline);

// Collects pending sidecars that have ended since; never blocks.
void collect_pending_sidecars();

std::size_t pending_sidecar_count();

}  // namespace app
