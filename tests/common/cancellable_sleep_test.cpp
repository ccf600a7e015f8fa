/*
 * Checks that sleep_for and sleep_until return true after sleeping to their end, and return false
 * as soon as the stop token is stopped, whether that happened before the call or during it.
 */
#include "common/cancellable_sleep.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(CancellableSleep, RunsToItsEndWithoutAStop) {
  std::stop_source stop;
  const auto started = Clock::now();
  EXPECT_TRUE(sleep_for(10ms, stop.get_token()));
  EXPECT_GE(Clock::now() - started, 10ms);
  // A deadline already past returns true at once when no stop is possible.
  EXPECT_TRUE(sleep_until(Clock::now() - 1s, std::stop_token()));
}

TEST(CancellableSleep, AStopEndsItEarly) {
  std::stop_source before;
  before.request_stop();
  EXPECT_FALSE(sleep_for(10s, before.get_token()));
  EXPECT_FALSE(sleep_until(Clock::now() - 1s, before.get_token()));  // stop is looked at first

  std::stop_source during;
  const auto started = Clock::now();
  std::jthread stopper([&] {
    std::this_thread::sleep_for(20ms);
    during.request_stop();
  });
  EXPECT_FALSE(sleep_for(10s, during.get_token()));
  // The 2 s bound shows that the stop, not the 10 s duration, ended the sleep.
  EXPECT_LT(Clock::now() - started, 2s);
}

}  // namespace
}  // namespace quarvel
