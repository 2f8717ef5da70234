// The hand-over of tasks to the main context: order, any thread, and no task left hanging when
// the queue closes.

#include "host/gtk/main_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

using host::gtk::MainQueue;

// Counts how many of its copies' originals were destroyed without running.
struct DropProbe {
  // One counter is shared by all probes of a test, so the total over all of its tasks can be
  // checked.
  std::shared_ptr<std::atomic<int>> dropped;
  bool ran = false;
  explicit DropProbe(std::shared_ptr<std::atomic<int>> counter) : dropped(std::move(counter)) {}
  // The moved-from probe is left with no counter, so destroying it is not counted.
  DropProbe(DropProbe&& other) noexcept : dropped(std::move(other.dropped)), ran(other.ran) {}
  DropProbe(const DropProbe&) = delete;
  // Counts each probe that is destroyed while ran is still false, that is, a task dropped without
  // running.
  ~DropProbe() {
    if (dropped && !ran) ++*dropped;
  }
};

// Iterates the default main context until `done` or the deadline.
bool iterate_until(const std::function<bool()>& done) {
  // Iterates without blocking and sleeps a millisecond between tries, giving up after five
  // seconds.
  gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
  while (!done()) {
    if (g_get_monotonic_time() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
  return true;
}

// Only the order within each posting thread is checked; tasks from different threads may
// interleave in any order.
TEST(MainQueue, RunsTasksFromManyThreadsEachOnceInPostingOrderPerThread) {
  MainQueue queue;
  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> total{0};
  // The tasks must run on the thread that iterates the default context, which here is the test
  // thread.
  std::thread::id main_id = std::this_thread::get_id();
  std::atomic<bool> all_on_main{true};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i)
        ASSERT_TRUE(queue.post([&, t, i] {
          if (std::this_thread::get_id() != main_id) all_on_main = false;
          seen[t].push_back(i);
          ++total;
        }));
    });
  for (auto& p : posters) p.join();
  ASSERT_TRUE(iterate_until([&] { return total.load() == kThreads * kPerThread; }));
  EXPECT_TRUE(all_on_main);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(seen[t].size(), static_cast<std::size_t>(kPerThread));
    for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
  }
}

TEST(MainQueue, ClosingDropsWaitingTasksUnrunAndRefusesNewOnes) {
  auto dropped = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> ran{0};
  {
    MainQueue queue;
    for (int i = 0; i < 3; ++i)
      ASSERT_TRUE(queue.post([probe = std::make_shared<DropProbe>(dropped), &ran]() {
        probe->ran = true;
        ++ran;
      }));
    queue.close();
    // close() destroys the three waiting tasks at once without running any of them.
    EXPECT_EQ(dropped->load(), 3);
    EXPECT_FALSE(queue.post([probe = std::make_shared<DropProbe>(dropped), &ran]() {
      probe->ran = true;
      ++ran;
    }));
    // A refused post still destroys its task, which brings the count to four.
    EXPECT_EQ(dropped->load(), 4);
    g_main_context_iteration(nullptr, FALSE);  // a stale wake-up must find nothing to run
  }
  // After the queue is destroyed, none of the four tasks has run.
  EXPECT_EQ(ran.load(), 0);
}

TEST(MainQueue, ATaskMayPostAnotherThatRunsLater) {
  MainQueue queue;
  std::vector<std::string> order;
  ASSERT_TRUE(queue.post([&] {
    order.push_back("first");
    // The nested task is queued rather than run inline, so "first done" is recorded before
    // "nested".
    queue.post([&] { order.push_back("nested"); });
    order.push_back("first done");
  }));
  ASSERT_TRUE(iterate_until([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"first", "first done", "nested"}));
}

}  // namespace
