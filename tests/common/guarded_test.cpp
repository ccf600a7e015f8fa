/*
 * Checks Guarded, which pairs a value with a poisonable mutex and hands the value out through a
 * Locked accessor, and PoisonableMutex, the same lock without a value. lock() returns an expected
 * holding either the accessor or an error once a holder has left by an exception. try_lock() fails
 * at once with busy or poisoned. Poisoning comes only from an exception that escapes while the
 * lock is held, not from one caught inside or one already unwinding when the lock was taken.
 * Moving an accessor moves the hold itself.
 */
#include "common/guarded.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/error_of.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

TEST(Guarded, GivesTheValueWhileLocked) {
  Guarded<std::vector<int>> numbers(std::vector<int>{1, 2});
  {
    auto locked = numbers.lock();
    ASSERT_TRUE(locked);
    (*locked)->push_back(3);
    // *locked is the Locked accessor inside the expected, and a second dereference reaches the
    // vector.
    EXPECT_EQ(**locked, (std::vector<int>{1, 2, 3}));
  }
  // A const Guarded still locks and gives read access.
  const auto& read_only = numbers;
  auto locked = read_only.lock();
  ASSERT_TRUE(locked);
  EXPECT_EQ((*locked)->size(), 3u);
}

TEST(Guarded, CountsWithoutLosingUpdates) {
  Guarded<long> counter(0);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 10'000; ++i) {
          auto locked = counter.lock();
          ASSERT_TRUE(locked);
          // 8 threads times 10,000 increments give 80,000 only if each increment ran under the
          // lock.
          ++**locked;
        }
      });
  }
  EXPECT_EQ(**counter.lock(), 80'000);
}

TEST(Guarded, ThrowingHolderPoisonsForEveryLaterLocker) {
  Guarded<std::string> state("clean");
  std::jthread([&] {
    try {
      auto locked = state.lock();
      ASSERT_TRUE(locked);
      **locked = "half-";
      // The exception leaves the scope while `locked` still holds the lock, and that is what
      // poisons it.
      throw std::runtime_error("task failed");
    } catch (const std::runtime_error&) {
    }
  }).join();

  EXPECT_TRUE(state.is_poisoned());
  for (int i = 0; i < 3; ++i) {
    std::jthread([&] {
      auto locked = state.lock();
      // Every later lock() fails with the poisoned text, on any thread.
      ASSERT_FALSE(locked);
      EXPECT_EQ(locked.error(), "poisoned lock: another task failed inside");
      EXPECT_EQ(locked.error(), test::texts::kPoisonedLock);
    }).join();
  }
  auto tried = state.try_lock();
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), TryLockError::poisoned);
  EXPECT_EQ(lock_error_text(tried.error()), test::texts::kPoisonedLock);
  // The failed lock() calls released the mutex: nobody waits forever.
  EXPECT_EQ(test::error_of(state.try_lock()), TryLockError::poisoned);
}

TEST(Guarded, ExceptionsHandledInsideOrStartedBeforeDoNotPoison) {
  Guarded<int> value(1);
  {
    auto locked = value.lock();
    ASSERT_TRUE(locked);
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());

  // A lock taken and released inside a destructor that runs during unwinding.
  struct LocksOnUnwind {
    Guarded<int>& guarded;
    // This destructor runs while an exception thrown before the lock was taken is unwinding, so
    // that exception must not poison the lock.
    ~LocksOnUnwind() {
      auto locked = guarded.lock();
      if (locked) ++**locked;
    }
  };
  try {
    LocksOnUnwind probe{value};
    throw std::runtime_error("unrelated");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  // The value 2 shows the destructor got the lock and incremented the value.
  EXPECT_EQ(**value.lock(), 2);
}

TEST(Guarded, TryLockFailsAtOnceWhenHeld) {
  Guarded<int> pending(0);
  std::latch held(1), done(1);
  std::jthread holder([&] {
    auto locked = pending.lock();
    ASSERT_TRUE(locked);
    held.count_down();
    done.wait();
  });
  held.wait();
  auto tried = pending.try_lock();  // would hang here if try_lock waited
  ASSERT_FALSE(tried);
  EXPECT_EQ(tried.error(), TryLockError::busy);
  EXPECT_EQ(lock_error_text(tried.error()), kLockBusy);
  // A busy lock is not a poisoned one.
  EXPECT_FALSE(pending.is_poisoned());
  done.count_down();
  holder.join();
  EXPECT_TRUE(pending.try_lock());
}

TEST(Guarded, MovingAnAccessorKeepsOneHolder) {
  Guarded<int> first(5), second(7);
  auto locked = first.lock();
  ASSERT_TRUE(locked);
  // The moved-to accessor now holds first's lock.
  Locked<int> moved = std::move(*locked);
  EXPECT_EQ(*moved, 5);
  EXPECT_EQ(test::error_of(first.try_lock()), TryLockError::busy);  // still held, by `moved`

  auto other = second.lock();  // the same order every time: first, then second
  ASSERT_TRUE(other);
  moved = std::move(*other);  // releases `first`, takes over `second`
  EXPECT_EQ(*moved, 7);
  // The reassignment released first's lock, so first can be locked again.
  EXPECT_TRUE(first.try_lock());
  EXPECT_EQ(test::error_of(second.try_lock()), TryLockError::busy);
}

TEST(PoisonableMutex, GuardsDataKeptElsewhere) {
  PoisonableMutex mutex;
  {
    auto guard = mutex.lock();
    ASSERT_TRUE(guard);
    // Even on the thread that holds it, try_lock reports busy.
    EXPECT_EQ(test::error_of(mutex.try_lock()), TryLockError::busy);
  }
  EXPECT_TRUE(mutex.try_lock());

  std::jthread([&] {
    try {
      auto guard = mutex.try_lock();
      ASSERT_TRUE(guard);
      // A hold taken by try_lock poisons the same way as one taken by lock() when an exception
      // leaves while it is held.
      throw std::logic_error("broken invariant");
    } catch (const std::logic_error&) {
    }
  }).join();
  EXPECT_TRUE(mutex.is_poisoned());
  EXPECT_EQ(test::error_of(mutex.lock()), test::texts::kPoisonedLock);
  EXPECT_EQ(test::error_of(mutex.try_lock()), TryLockError::poisoned);
}

}  // namespace
}  // namespace quarvel
