/*
 * Checks WakeSignal::wait_until against a ManualClock and against the real clocks. A wake given
 * while nobody waits is kept, at most once, and ends the next wait even when that wait's due time
 * has passed. A due time on the wall clock ends the wait when the manual wall time reaches it,
 * moves further away when the clock is set back, and ends the wait at once when the clock jumps
 * forward. A due time on the monotonic clock ignores wall changes. Waits that must overlap a clock
 * change or a wake run on std::async threads, and get() joins them.
 */
#include "common/wake_signal.hpp"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Wall = std::chrono::system_clock::time_point;
using End = WakeSignal::WaitEnd;

TEST(WakeSignal, AWakeWithNobodyWaitingEndsTheNextWaitOnly) {
  ManualClock clock(Wall(100s));
  WakeSignal signal;
  signal.wake();
  signal.wake();  // at most one is kept
  EXPECT_EQ(signal.wait_until(clock, Wall(200s)), End::woken);
  // Nothing pending now: a due time that has come ends the wait.
  EXPECT_EQ(signal.wait_until(clock, Wall(100s)), End::due);
  // A due time already behind the clock (50 s against 100 s) also ends the wait at once instead of
  // blocking.
  EXPECT_EQ(signal.wait_until(clock, Wall(50s)), End::due);
}

TEST(WakeSignal, APendingWakeWinsOverAPassedDueTime) {
  ManualClock clock(Wall(100s));
  WakeSignal signal;
  signal.wake();
  // The due time of 10 s is 90 s behind the clock, yet the result is woken: the pending wake is
  // checked before the due time.
  EXPECT_EQ(signal.wait_until(clock, Wall(10s)), End::woken);
}

TEST(WakeSignal, AWaitEndsWhenTheManualWallClockReachesItsTime) {
  ManualClock clock(Wall(100s));
  WakeSignal signal;
  auto waited = std::async(std::launch::async, [&] { return signal.wait_until(clock, Wall(160s)); });
  // Two steps of 30 s take the wall clock from 100 s to exactly 160 s, the due time, and reaching
  // it is enough to end the wait.
  clock.advance(30s);
  clock.advance(30s);
  EXPECT_EQ(waited.get(), End::due);
}

TEST(WakeSignal, SettingTheWallClockBackKeepsTheWaitAndForwardEndsIt) {
  ManualClock clock(Wall(1000s));
  WakeSignal signal;
  auto first = std::async(std::launch::async, [&] { return signal.wait_until(clock, Wall(2000s)); });
  clock.set_wall(Wall(10s));  // back: the due time is further away, not nearer
  signal.wake();
  EXPECT_EQ(first.get(), End::woken) << "the wait must not have ended when the clock went back";

  auto second = std::async(std::launch::async, [&] { return signal.wait_until(clock, Wall(2000s)); });
  clock.set_wall(Wall(5000s));  // forward past the due time, as after a suspend
  EXPECT_EQ(second.get(), End::due);
}

// A pause measured on the monotonic clock: the wall clock set back does not lengthen it, set
// forward does not end it.
TEST(WakeSignal, AMonotonicWaitIgnoresTheWallClock) {
  ManualClock clock(Wall(24h));
  WakeSignal signal;
  // due is a steady time point, so this wait is measured on the clock's monotonic reading. advance
  // moves both readings and set_wall moves only the wall one, as the check of wall_now against 1h
  // + 5s shows.
  const auto due = clock.monotonic_now() + 5s;
  auto first = std::async(std::launch::async, [&] { return signal.wait_until(clock, due); });
  clock.set_wall(Wall(1h));
  clock.advance(5s);
  EXPECT_EQ(first.get(), End::due);
  EXPECT_EQ(clock.wall_now(), Wall(1h + 5s));

  auto second = std::async(std::launch::async, [&] { return signal.wait_until(clock, due + 5s); });
  clock.set_wall(Wall(48h));
  signal.wake();
  EXPECT_EQ(second.get(), End::woken) << "the wait must not have ended when the wall clock went forward";
  // due is now 5 s behind the monotonic reading, so with no wake pending the wait ends at once.
  EXPECT_EQ(signal.wait_until(clock, due), End::due);
}

TEST(WakeSignal, AWakeFromAnotherThreadEndsAWait) {
  ManualClock clock(Wall(0s));
  WakeSignal signal;
  auto waited = std::async(std::launch::async, [&] { return signal.wait_until(clock, Wall(24h)); });
  signal.wake();
  EXPECT_EQ(waited.get(), End::woken);
}

TEST(WakeSignal, TheSystemClockWaitsUntilItsWallTime) {
  WakeSignal signal;
  const auto due = std::chrono::system_clock::now() + 30ms;
  EXPECT_EQ(signal.wait_until(system_clock_source(), due), End::due);
  EXPECT_GE(std::chrono::system_clock::now(), due);
  // A wall due time at the epoch is long past, so the call returns due without sleeping.
  EXPECT_EQ(signal.wait_until(system_clock_source(), Wall(0s)), End::due);
}

TEST(WakeSignal, TheSystemClockWaitsUntilItsMonotonicTime) {
  WakeSignal signal;
  const auto due = std::chrono::steady_clock::now() + 30ms;
  EXPECT_EQ(signal.wait_until(system_clock_source(), due), End::due);
  EXPECT_GE(std::chrono::steady_clock::now(), due);
}

}  // namespace
}  // namespace quarvel
