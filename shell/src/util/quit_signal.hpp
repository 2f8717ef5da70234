#pragma once
// The moment the application quits, as a descriptor: it becomes readable for good, so any number
// of threads can wait for it beside their own sockets, or instead of a plain sleep.

#include <chrono>

#include "util/fd.hpp"

namespace util {

class QuitSignal {
 public:
  QuitSignal();
  QuitSignal(const QuitSignal&) = delete;
  QuitSignal& operator=(const QuitSignal&) = delete;

  // Any thread, any number of times.
  void raise() const;
  // For poll(); -1 when the system gave no descriptor, and waits then simply run to their end.
  int fd() const { return fd_.get(); }
  // Waits until raised or `timeout` has passed, resuming after signals for the time left.
  // Returns whether it was raised.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  Fd fd_;
};

}  // namespace util
