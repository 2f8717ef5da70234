#pragma once
// Waiting on descriptors until a moment on the steady clock. A signal that interrupts the wait
// costs nothing: the wait resumes for the time left.

#include <poll.h>

#include <chrono>
#include <span>

namespace util {

using Deadline = std::chrono::steady_clock::time_point;
inline constexpr Deadline kNoDeadline = Deadline::max();

// Waits until one of `fds` has an event (their revents say which) or `deadline` passes. 0 when
// one has; ETIMEDOUT once the deadline has passed, which is looked at before every wait, so a
// deadline already gone never waits; otherwise poll's error. Negative descriptors are left out.
int wait_until(std::span<pollfd> fds, Deadline deadline);

// Waits for `events` on `fd`. 0 once one is there (an error or hang-up counts too: the next call
// on `fd` reports it); ECANCELED once `cancel_fd` is readable (-1: none); otherwise as
// wait_until.
int wait_ready(int fd, short events, Deadline deadline, int cancel_fd = -1);

}  // namespace util
