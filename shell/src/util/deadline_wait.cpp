/*
 * Turns a steady-clock deadline into poll timeouts, working out the time left anew on each pass so
 * an interrupted poll resumes; wait_ready adds an optional cancel descriptor.
 */
#include "util/deadline_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <limits>

namespace util {

int wait_until(std::span<pollfd> fds, Deadline deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline != kNoDeadline) {
      // Rounded up: with 0.4 ms left, truncation would give 0 and report a timeout early, where
      // ceil waits 1 ms.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) return ETIMEDOUT;
      // A longer wait is taken in turns.
      timeout = static_cast<int>(std::min<decltype(left)>(left, std::numeric_limits<int>::max()));
    }
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready > 0) return 0;
    // A poll that returns 0 has used up its timeout; the next pass reaches the deadline check and
    // gives ETIMEDOUT.
    if (ready < 0 && errno != EINTR) return errno;
  }
}

int wait_ready(int fd, short events, Deadline deadline, int cancel_fd) {
  pollfd fds[2] = {{fd, events, 0}, {cancel_fd, POLLIN, 0}};
  int error = wait_until(fds, deadline);
  // Cancellation wins even when `fd` is ready at the same time.
  if (error == 0 && fds[1].revents != 0) return ECANCELED;
  return error;
}

}  // namespace util
