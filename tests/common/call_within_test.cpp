// A bounded call: the caller never waits past the limit, and the work is told to stop.
#include "common/call_within.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/eventually.hpp"
#include "support/error_of.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

TEST(CallWithin, AnswersWithTheWorksResult) {
  EXPECT_EQ(call_within<Result<int>>(5s, [](std::stop_token) -> Result<int> { return 7; }), Result<int>(7));
  EXPECT_EQ(test::error_of(call_within<Status>(5s, [](std::stop_token) -> Status { return fail("refused"); })),
            "refused");
  EXPECT_EQ(test::error_of(call_within<Status>(5s, [](std::stop_token) -> Status { throw 1; })),
            "the call failed unexpectedly");
}

TEST(CallWithin, GivesUpAtTheLimitAndAsksTheWorkToStop) {
  auto saw_stop = std::make_shared<std::atomic<bool>>(false);
  auto result = call_within<Status>(50ms, [saw_stop](std::stop_token stop) -> Status {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Waits as a prompt would, until told to stop (bounded, so a fault cannot hang the test).
    wake.wait_for(lock, stop, 10s, [] { return false; });
    saw_stop->store(stop.stop_requested());
    return {};
  });
  EXPECT_EQ(test::error_of(result), kCallTimedOut);
  EXPECT_TRUE(test::eventually([&] { return saw_stop->load(); }));
}

}  // namespace
}  // namespace quarvel
