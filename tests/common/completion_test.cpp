/*
 * Checks Completion, a one-shot value cell that threads wait on, and spawn_blocking, which runs a
 * function on a TaskPool and delivers its Result through such a cell. The first set stores the
 * value and wakes all waiters, and later sets return false. Waits give up with nullptr at a
 * deadline or a stop. spawn_blocking reports three cases with the same lost-task error text: a
 * thrown exception, a task dropped from the queue at shutdown, and a task posted after shutdown
 * began.
 */
#include "common/completion.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(Completion, FirstSetWinsAndWakesEveryWaiter) {
  Completion<std::string> cell;
  std::atomic<int> woke{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i) {
      waiters.emplace_back([&] {
        // A waiter counts only if it got the first value before the test::in() limit.
        if (const std::string* value = cell.wait_until(test::in()); value && *value == "first") woke.fetch_add(1);
      });
    }
    EXPECT_FALSE(cell.ready());
    EXPECT_TRUE(cell.set("first"));
    // The cell keeps its first value, and the second set is refused.
    EXPECT_FALSE(cell.set("second"));
  }
  // The jthreads were joined at the end of the block above, so all four waiters have finished by
  // now.
  EXPECT_EQ(woke.load(), 4);
  EXPECT_EQ(cell.wait(), "first");
}

TEST(Completion, TimedAndStoppableWaitsGiveUp) {
  Completion<int> cell;
  // When nothing is set, a deadline already past returns nullptr without waiting.
  EXPECT_EQ(cell.wait_until(std::chrono::steady_clock::now() - 1s), nullptr);

  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(cell.wait(stop.get_token()), nullptr);

  std::stop_source later;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(10ms);
    later.request_stop();
  });
  EXPECT_EQ(cell.wait(later.get_token()), nullptr);  // would hang if the stop did not wake it
}

TEST(Completion, TakeMovesTheValueOutOnce) {
  Completion<std::unique_ptr<int>> cell;
  EXPECT_FALSE(cell.try_take());
  cell.set(std::make_unique<int>(5));
  auto taken = cell.try_take();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ(**taken, 5);
  // After the value is taken, the cell still counts as set: a second take is empty and a further
  // set is refused.
  EXPECT_FALSE(cell.try_take());
  EXPECT_FALSE(cell.set(std::make_unique<int>(6)));
}

TEST(SpawnBlocking, DeliversTheValueOrTheFunctionsOwnError) {
  auto value = spawn_blocking([] { return 41 + 1; });
  const Result<int>* got = value->wait_until(test::in());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, 42);

  auto own_error = spawn_blocking([]() -> Result<std::string> { return fail("文件不存在"); });
  const Result<std::string>* failed = own_error->wait_until(test::in());
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error(), "文件不存在");

  std::atomic<bool> ran{false};
  // A void function yields a Status whose has_value() is true once the function has run.
  auto nothing = spawn_blocking([&ran] { ran = true; });
  const Status* status = nothing->wait_until(test::in());
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->has_value());
  EXPECT_TRUE(ran);
}

TEST(SpawnBlocking, AThrowingTaskReportsTheLostTaskText) {
  auto handle = spawn_blocking([]() -> int { throw std::runtime_error("database gone"); });
  const Result<int>* got = handle->wait_until(test::in());
  ASSERT_NE(got, nullptr);
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error(), "本地任务意外中断");
}

TEST(SpawnBlocking, ATaskDroppedAtShutdownReportsTheLostTaskText) {
  // With a single worker, the first task blocks it, so the next task stays queued.
  auto pool = std::make_unique<TaskPool>(1);
  std::latch started(1);
  std::latch release(1);
  pool->post([&] {
    started.count_down();
    release.wait();
  });
  started.wait();
  std::atomic<bool> ran{false};
  auto queued = spawn_blocking([&ran] { ran = true; return 1; }, *pool);

  // The pool is reset on its own thread because the destructor cannot finish until the blocked
  // worker is released.
  std::jthread closer([&] { pool.reset(); });
  const Result<int>* got = queued->wait_until(test::in());  // set when the queue is dropped
  release.count_down();
  closer.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got, fail(std::string("本地任务意外中断")));
  // The dropped task never ran.
  EXPECT_FALSE(ran);
}

TEST(SpawnBlocking, ATaskPostedAfterShutdownBeganReportsTheLostTaskText) {
  auto pool = std::make_unique<TaskPool>(1);
  TaskPool* raw = pool.get();  // stays valid until the destructor has joined the worker
  std::latch started(1);
  std::latch release(1);
  std::shared_ptr<Completion<Result<int>>> late;
  Completion<int> posted_late;
  raw->post([&] {
    started.count_down();
    release.wait();
    // By now the destructor has begun: this post is refused and its task dropped.
    late = spawn_blocking([] { return 1; }, *raw);
    posted_late.set(1);
  });
  started.wait();
  std::jthread closer([&] { pool.reset(); });
  // post returns false once shutdown has begun, so polling it tells when the destructor has
  // started.
  ASSERT_TRUE(test::eventually([&] { return !raw->post([] {}); }));  // shutdown has begun
  release.count_down();
  // The blocked task has made its late spawn_blocking call before closer is joined.
  ASSERT_NE(posted_late.wait_until(test::in()), nullptr);
  closer.join();
  ASSERT_TRUE(late);
  const Result<int>* got = late->wait_until(test::in());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->error(), "本地任务意外中断");
}

}  // namespace
}  // namespace quarvel
