#include "common/task_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/completion.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

using test::eventually;
using namespace std::chrono_literals;

TEST(Task, HoldsMoveOnlyCaptures) {
  auto owned = std::make_unique<int>(7);
  int seen = 0;
  Task task = [owned = std::move(owned), &seen] { seen = *owned; };
  Task moved = std::move(task);
  EXPECT_FALSE(task);  // NOLINT(bugprone-use-after-move): a moved-from task is empty
  moved();
  EXPECT_EQ(seen, 7);
  Task().operator()();  // an empty task does nothing
}

TEST(TaskPool, ManyConcurrentPostsAllRun) {
  constexpr int kProducers = 8;
  constexpr int kPerProducer = 500;
  std::atomic<int> ran{0};
  TaskPool pool(4);
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kPerProducer; ++i) EXPECT_TRUE(pool.post([&ran] { ran.fetch_add(1); }));
      });
    }
  }
  EXPECT_TRUE(eventually([&] { return ran.load() == kProducers * kPerProducer; }));
  EXPECT_EQ(pool.thread_count(), 4u);
}

TEST(TaskPool, AnEscapingExceptionDoesNotKillTheWorker) {
  TaskPool pool(1);
  pool.post([] { throw std::runtime_error("boom"); });
  pool.post([] { throw 42; });
  Completion<int> after;
  pool.post([&after] { after.set(1); });
  ASSERT_NE(after.wait_until(test::in()), nullptr);
  EXPECT_EQ(pool.thread_count(), 1u);
}

TEST(TaskPool, QueuedTasksAreDroppedAtShutdownAndRunningOnesFinish) {
  auto pool = std::make_unique<TaskPool>(1);
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> first_finished{false};
  std::atomic<bool> queued_ran{false};
  auto queued_capture = std::make_shared<int>(0);
  std::weak_ptr<int> queued_alive = queued_capture;

  pool->post([&] {
    started.count_down();
    release.wait();
    first_finished = true;
  });
  pool->post([&queued_ran, capture = std::move(queued_capture)] { queued_ran = true; });
  started.wait();

  std::jthread closer([&] { pool.reset(); });
  // The queued task is destroyed (its capture released) before the running one is joined.
  EXPECT_TRUE(eventually([&] { return queued_alive.expired(); }));
  release.count_down();
  closer.join();
  EXPECT_TRUE(first_finished);
  EXPECT_FALSE(queued_ran);
}

TEST(TaskPool, GrowsUpToItsCapAndRetiresIdleWorkers) {
  TaskPool pool(0, 3, 20ms);
  EXPECT_EQ(pool.thread_count(), 0u);
  std::latch release(1);
  std::atomic<int> running{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      running.fetch_add(1);
      release.wait();
      done.fetch_add(1);
    });
  }
  ASSERT_TRUE(eventually([&] { return running.load() == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);  // the cap: two tasks still wait
  release.count_down();
  ASSERT_TRUE(eventually([&] { return done.load() == 5; }));
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  Completion<int> again;  // a pool that shrank to nothing grows again
  pool.post([&again] { again.set(1); });
  EXPECT_NE(again.wait_until(test::in()), nullptr);
}

TEST(TaskPool, KeepsItsMinimumWhenIdle) {
  TaskPool pool(2, 4, 1ms);
  std::latch all_running(4);
  std::latch release(1);
  for (int i = 0; i < 4; ++i) {
    pool.post([&] {
      all_running.count_down();
      release.wait();
    });
  }
  ASSERT_TRUE(eventually([&] { return all_running.try_wait(); })) << "the pool grew to its cap";
  release.count_down();
  // The two workers beyond the minimum retire; the two that stay were idle as long as they.
  ASSERT_TRUE(eventually([&] { return pool.thread_count() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
}

TEST(TaskPool, ProcessWidePools) {
  EXPECT_GE(async_pool().thread_count(), 4u);
  EXPECT_EQ(&async_pool(), &async_pool());
  EXPECT_NE(&async_pool(), &blocking_pool());
  Completion<int> a;
  Completion<int> b;
  async_pool().post([&a] { a.set(1); });
  blocking_pool().post([&b] { b.set(2); });
  EXPECT_NE(a.wait_until(test::in()), nullptr);
  EXPECT_NE(b.wait_until(test::in()), nullptr);
}

TEST(TaskPool, BlockingPoolHoldsTwentyFourLongWaitsAtOnce) {
  constexpr int kRelays = 24;
  std::latch all_running(kRelays);
  std::latch release(1);
  std::atomic<int> done{0};
  for (int i = 0; i < kRelays; ++i) {
    blocking_pool().post([&] {
      all_running.count_down();
      release.wait();
      done.fetch_add(1);
    });
  }
  EXPECT_TRUE(eventually([&] { return all_running.try_wait(); }));
  release.count_down();
  EXPECT_TRUE(eventually([&] { return done.load() == kRelays; }));
}

}  // namespace
}  // namespace quarvel
