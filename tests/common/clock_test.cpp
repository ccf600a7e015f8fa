#include "common/clock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;

TEST(UnixMs, DropsRemaindersAndClampsBeforeTheEpoch) {
  struct Case {
    std::chrono::nanoseconds since_epoch;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {-1ms, 0},
      {-1ns, 0},
      {-24h * 365 * 100, 0},  // 1870
      {0ns, 0},
      {999'999ns, 0},
      {1ms, 1},
      {1'999'900ns, 1},  // 1.9999 ms
      {1'999'999ns, 1},
      {2ms, 2},
      {1'735'689'600'123'456'789ns, 1'735'689'600'123},
  };
  for (const auto& c : cases) EXPECT_EQ(unix_ms_from(Wall(c.since_epoch)), c.ms) << c.since_epoch.count();
}

TEST(UnixMs, NowIsTheSystemWallClock) {
  // The wall clock may be stepped back between two reads (time synchronisation), so the reads are
  // compared within a minute: any other clock (the monotonic one counts from boot) is years away.
  const auto distance = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
  const auto system_now = unix_ms_from(std::chrono::system_clock::now());
  EXPECT_LT(distance(now_unix_ms(), system_now), 60'000u);
  EXPECT_LT(distance(now_unix_ms(system_clock_source()), system_now), 60'000u);
  EXPECT_GT(now_unix_ms(), 1'700'000'000'000u);  // after November 2023
}

TEST(ManualClock, StandsStillUntilMoved) {
  ManualClock clock(Wall(10s));
  const auto start = clock.monotonic_now();
  EXPECT_EQ(now_unix_ms(clock), 10'000u);
  EXPECT_EQ(clock.monotonic_now(), start);

  clock.advance(300s);
  EXPECT_EQ(clock.monotonic_now() - start, 300s);
  EXPECT_EQ(now_unix_ms(clock), 310'000u);

  clock.advance(-5s);  // ignored: monotonic time never goes back
  EXPECT_EQ(clock.monotonic_now() - start, 300s);

  clock.set_wall(Wall(-1ms));  // the wall clock alone may jump, even before the epoch
  EXPECT_EQ(now_unix_ms(clock), 0u);
  EXPECT_EQ(clock.monotonic_now() - start, 300s);
}

TEST(ManualClock, DefaultsToAFixedDate) {
  ManualClock clock;
  EXPECT_EQ(now_unix_ms(clock), 1'735'689'600'000u);  // 2025-01-01T00:00:00Z
}

TEST(ManualClock, IsSafeAcrossThreads) {
  ManualClock clock;
  const auto start = clock.monotonic_now();
  const Clock& reader_view = clock;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&clock] {
      for (int i = 0; i < 1000; ++i) clock.advance(1ms);
    });
    threads.emplace_back([&reader_view, start] {
      auto last = start;
      for (int i = 0; i < 1000; ++i) {
        const auto now = reader_view.monotonic_now();
        EXPECT_GE(now, last);
        last = now;
      }
    });
  }
  threads.clear();
  EXPECT_EQ(clock.monotonic_now() - start, 4000ms);
}

// A test can tell that a thread has begun to wait before it moves the clock.
TEST(ManualClock, CountsTheThreadsWaitingOnIt) {
  ManualClock clock(Wall(10s));
  EXPECT_EQ(clock.waiters(), 0u);
  auto wait = std::make_shared<ClockWait>();
  std::jthread waiter([&] {
    std::unique_lock lock(wait->mutex);
    while (clock.monotonic_now() < std::chrono::steady_clock::time_point(2h)) {
      clock.wait_for_monotonic(wait, lock, std::chrono::steady_clock::time_point(2h));
    }
  });
  ASSERT_TRUE(test::eventually([&] { return clock.waiters() == 1; }));
  clock.set_wall(Wall(24h));  // the wall clock alone: the monotonic wait goes on
  clock.advance(1h);
  waiter.join();
  EXPECT_EQ(clock.waiters(), 0u);
}

TEST(ManualClock, SetsTheSignalOfAnInstantWhenAMoveReachesIt) {
  ManualClock clock;
  const auto start = clock.monotonic_now();
  const std::stop_token deadline = clock.reaching(start + 720s);
  const std::stop_token same = clock.reaching(start + 720s);
  const std::stop_token later = clock.reaching(start + 721s);
  EXPECT_TRUE(deadline.stop_possible());
  EXPECT_FALSE(deadline.stop_requested());

  clock.set_wall(Wall(1'000'000s));  // the wall clock alone reaches no instant
  clock.advance(719s);
  EXPECT_FALSE(deadline.stop_requested());
  clock.advance(1s);
  EXPECT_TRUE(deadline.stop_requested());
  EXPECT_TRUE(same.stop_requested());
  EXPECT_FALSE(later.stop_requested());

  EXPECT_TRUE(clock.reaching(start).stop_requested()) << "an instant already passed is reached at once";
  EXPECT_TRUE(clock.reaching(start + 720s).stop_requested());
}

TEST(ManualClock, AMoveRunsTheCallbacksOfTheInstantsItReaches) {
  ManualClock clock;
  std::atomic<int> woken = 0;
  std::stop_callback on_deadline(clock.reaching(clock.monotonic_now() + 1s), [&] { ++woken; });
  std::jthread mover([&clock] { clock.advance(2s); });
  mover.join();
  EXPECT_EQ(woken.load(), 1);
}

// The system's clock is the steady one: waits see its instants themselves.
TEST(SystemClockSource, NeverSetsTheSignalOfAnInstant) {
  const std::stop_token passed = system_clock_source().reaching(std::chrono::steady_clock::now() - 1s);
  EXPECT_FALSE(passed.stop_possible());
  EXPECT_FALSE(passed.stop_requested());
}

TEST(SystemClockSource, IsOneObjectThatTicks) {
  const Clock& clock = system_clock_source();
  EXPECT_EQ(&clock, &system_clock_source());
  const auto start = clock.monotonic_now();
  EXPECT_TRUE(test::eventually([&] { return clock.monotonic_now() > start; }));
}

}  // namespace
}  // namespace quarvel
