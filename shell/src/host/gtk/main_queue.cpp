#include "host/gtk/main_queue.hpp"

#include <utility>

namespace host::gtk {

MainQueue::~MainQueue() { close(); }

bool MainQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      tasks_.push_back(std::move(task));
      if (source_id_ == 0) source_id_ = g_idle_add_full(G_PRIORITY_DEFAULT, &MainQueue::drain, this, nullptr);
      return true;
    }
  }
  // Destroyed outside the lock: a task's destructor may itself try to post.
  task = nullptr;
  return false;
}

gboolean MainQueue::drain(gpointer self) {
  static_cast<MainQueue*>(self)->run_pending();
  return G_SOURCE_REMOVE;
}

void MainQueue::run_pending() {
  std::deque<std::function<void()>> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(tasks_);
    source_id_ = 0;
  }
  for (auto& task : batch) {
    task();
    task = nullptr;  // release captured state before the next task runs
  }
}

void MainQueue::close() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    if (source_id_ != 0) g_source_remove(source_id_);
    source_id_ = 0;
  }
  dropped.clear();
}

}  // namespace host::gtk
