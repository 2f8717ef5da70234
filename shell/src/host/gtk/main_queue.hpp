#pragma once
// Hands tasks from any thread to the GLib main context that runs the toolkit. Tasks wait in our
// own queue rather than one idle source each, so closing the queue can drop every unrun task at
// once: a caller waiting on a dropped task learns it will never run instead of hanging.

#include <glib.h>

#include <deque>
#include <functional>
#include <mutex>

namespace host::gtk {

class MainQueue {
 public:
  MainQueue() = default;
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;
  ~MainQueue();

  // Any thread. False once the queue is closed; the task is then destroyed unrun.
  bool post(std::function<void()> task);
  // Refuses further tasks and destroys the waiting ones unrun. Main thread.
  void close();

 private:
  static gboolean drain(gpointer self);
  void run_pending();

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  guint source_id_ = 0;
  bool closed_ = false;
};

}  // namespace host::gtk
