#pragma once
// For a test that waits on another thread or process it cannot be told by: the condition is
// looked at again and again, with a short sleep between, and the limit is generous enough for a
// loaded machine, so only a condition that never comes makes the test wait it out.

#include <chrono>
#include <functional>

namespace test_support {

// Re-checks `done` every 10 ms until it holds or `limit` has passed; returns its last value.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace test_support
