#include "util/quit_signal.hpp"

#include <sys/eventfd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "util/deadline_wait.hpp"

namespace util {

QuitSignal::QuitSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void QuitSignal::raise() const {
  if (!fd_.valid()) return;
  // Nobody reads the counter, so the descriptor stays readable from now on.
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd_.get(), &one, sizeof one);
}

bool QuitSignal::wait_for(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int error = wait_ready(fd_.get(), POLLIN, deadline);
  // Still a pause, never a spin.
  if (error != 0 && error != ETIMEDOUT) std::this_thread::sleep_until(deadline);
  return error == 0;
}

}  // namespace util
