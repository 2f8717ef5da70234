/*
 * Implements the hand-over to the main thread and a loop pump for tests. post_to_main queues a
 * task under the shared Queue's mutex and adds one idle source per task on the default GLib
 * context. Each source runs drain, which takes and runs at most one task. close marks the queue
 * closed and empties it, and pump_until iterates the context until a condition holds or the limit
 * passes.
 */
#include "loop_backend.hpp"

#include <utility>

#include "support/fake_backend.hpp"

namespace tray_test {

bool LoopBackend::post_to_main(std::function<void()> task) {
  {
    std::lock_guard lock(queue_->mutex);
    if (queue_->closed) return false;
    queue_->tasks.push_back(std::move(task));
  }
  // Each idle source owns a heap copy of the shared_ptr, freed by the destroy notify, so drain
  // still finds the Queue after the backend is destroyed.
  g_idle_add_full(G_PRIORITY_DEFAULT, drain, new std::shared_ptr<Queue>(queue_),
                  [](gpointer queue) { delete static_cast<std::shared_ptr<Queue>*>(queue); });
  return true;
}

gboolean LoopBackend::drain(gpointer data) {
  Queue& queue = **static_cast<std::shared_ptr<Queue>*>(data);
  std::function<void()> task;
  {
    std::lock_guard lock(queue.mutex);
    // Empty when close() has dropped the task this source was added for.
    if (queue.tasks.empty()) return G_SOURCE_REMOVE;
    task = std::move(queue.tasks.front());
    queue.tasks.pop_front();
  }
  task();
  return G_SOURCE_REMOVE;
}

void LoopBackend::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(queue_->mutex);
    queue_->closed = true;
    // The tasks are destroyed along with `dropped` when the function returns, after the lock is
    // released, so their destructors do not run under the mutex.
    dropped.swap(queue_->tasks);
  }
}

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A ticking source wakes the blocking iteration, so the deadline is seen without spinning.
  guint tick = g_timeout_add(
      10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

LoopApp make_loop_app() {
  auto backend = std::make_unique<LoopBackend>();
  LoopBackend* raw = backend.get();
  auto app = std::make_shared<host::App>(test_support::test_context(), std::move(backend));
  return LoopApp{app, raw};
}

}  // namespace tray_test
