/*
 * Tests race, check_race and race_blocking. Each call settles a contest between a stop token, a
 * deadline and a Completion by polling the cancel first, then the deadline, then the work. When
 * none has settled yet, it blocks until one does. The waking cases are driven from a second
 * jthread that sleeps about 20ms before acting. RaceDeadline adds a token that ends the race as a
 * deadline, EitherStop merges two tokens, and the ClosedCancel policy decides what a destroyed
 * cancel source means.
 */
#include "common/race.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Most tests use this policy; the tests that compare the policies pass them explicitly.
constexpr ClosedCancel kCounts = ClosedCancel::counts_as_cancel;

// Converting outcomes to text makes a failed EXPECT_EQ print a readable name instead of the enum's
// underlying number.
const char* name(RaceOutcome outcome) {
  switch (outcome) {
    case RaceOutcome::cancelled: return "cancelled";
    case RaceOutcome::deadline_passed: return "deadline_passed";
    case RaceOutcome::done: return "done";
  }
  // Reached only for a value outside the three enumerators, since every enumerator returns inside
  // the switch.
  return "?";
}

TEST(Race, PollsCancelThenDeadlineThenWork) {
  struct Case {
    const char* what;
    bool cancelled;
    bool deadline_passed;
    bool work_done;
    RaceOutcome expected;
  };
  // Each row sets up the three contenders before the race starts. The expected outcome is the
  // first one that is ready in the order cancel, deadline, work; for example, row two has all
  // three ready and still expects cancelled.
  const Case cases[] = {
      {"cancel before start beats finished work", true, false, true, RaceOutcome::cancelled},
      {"cancel beats a passed deadline", true, true, true, RaceOutcome::cancelled},
      {"cancel beats a passed deadline, no work", true, true, false, RaceOutcome::cancelled},
      {"a passed deadline beats finished work", false, true, true, RaceOutcome::deadline_passed},
      {"a passed deadline, no work", false, true, false, RaceOutcome::deadline_passed},
      {"work done before the deadline", false, false, true, RaceOutcome::done},
  };
  for (const Case& c : cases) {
    std::stop_source cancel;
    if (c.cancelled) cancel.request_stop();
    // A passed deadline is set 1ms in the past, so it has passed regardless of scheduling;
    // otherwise the deadline is a future instant from test::in().
    const auto deadline = c.deadline_passed ? Clock::now() - 1ms : test::in();
    Completion<int> work;
    if (c.work_done) work.set(7);
    const Raced<int> raced = race(cancel.get_token(), deadline, work, kCounts);
    EXPECT_EQ(name(raced.outcome), name(c.expected)) << c.what;
    // A value is present only when the outcome is done; a cancel or deadline discards even
    // finished work.
    EXPECT_EQ(raced.value.has_value(), c.expected == RaceOutcome::done) << c.what;
    if (raced.value) {
      EXPECT_EQ(*raced.value, 7) << c.what;
    }
  }
}

TEST(Race, ADeadlineExactlyNowHasPassed) {
  Completion<int> work;
  work.set(1);
  // The deadline equals the clock reading taken before race runs, so by the time race compares it
  // the deadline is at or before now and counts as passed.
  EXPECT_EQ(name(race(std::stop_token(), Clock::now(), work, kCounts).outcome), name(RaceOutcome::deadline_passed));
}

TEST(Race, CheckWithoutWorkUsesTheSameOrder) {
  std::stop_source cancel;
  // With nothing settled, check_race returns nullopt instead of waiting.
  EXPECT_EQ(check_race(cancel.get_token(), test::in()), std::nullopt);
  EXPECT_EQ(check_race(cancel.get_token(), Clock::now() - 1ms), RaceOutcome::deadline_passed);
  cancel.request_stop();
  EXPECT_EQ(check_race(cancel.get_token(), Clock::now() - 1ms), RaceOutcome::cancelled);
  EXPECT_EQ(check_race(std::stop_token(), test::in()), std::nullopt);  // no source: never cancelled
}

TEST(Race, ACancelDuringTheWaitWakesTheRace) {
  std::stop_source cancel;
  Completion<int> work;  // never finishes
  const auto started = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.request_stop();
  });
  // The 10s deadline and the never-set work leave only the cancel to end the wait.
  const Raced<int> raced = race(cancel.get_token(), started + 10s, work, kCounts);
  EXPECT_EQ(name(raced.outcome), name(RaceOutcome::cancelled));
  EXPECT_LT(Clock::now() - started, 2s);  // woken by the cancel, not by the deadline
}

TEST(Race, WorkFinishingDuringTheWaitWakesTheRace) {
  std::stop_source cancel;
  // The pointer is copied into the producer's lambda, so both threads share one Completion.
  auto work = std::make_shared<Completion<std::string>>();
  std::jthread producer([work] {
    std::this_thread::sleep_for(20ms);
    work->set("reply");
  });
  const Raced<std::string> raced = race(cancel.get_token(), test::in(10s), *work, kCounts);
  ASSERT_EQ(name(raced.outcome), name(RaceOutcome::done));
  EXPECT_EQ(*raced.value, "reply");
}

TEST(Race, TheDeadlinePassingDuringTheWaitEndsTheRace) {
  std::stop_source cancel;
  Completion<int> work;
  // Neither the cancel nor the work can fire, so only the 30ms deadline can end the blocking wait.
  const Raced<int> raced = race(cancel.get_token(), Clock::now() + 30ms, work, kCounts);
  EXPECT_EQ(name(raced.outcome), name(RaceOutcome::deadline_passed));
}

// A test's clock, which the steady one cannot follow, ends the race through the deadline's
// signal: as a deadline, after a cancel and before the work.
TEST(Race, TheDeadlinesSignalEndsTheRaceAsTheDeadline) {
  // A stop already requested on the deadline's own token ends the race as deadline_passed, even
  // though the steady instant lies in the future.
  std::stop_source reached;
  reached.request_stop();
  Completion<int> done;
  done.set(1);
  EXPECT_EQ(name(race(std::stop_token(), RaceDeadline(test::in(), reached.get_token()), done, kCounts).outcome),
            name(RaceOutcome::deadline_passed));
  EXPECT_EQ(check_race(std::stop_token(), RaceDeadline(test::in(), reached.get_token())),
            RaceOutcome::deadline_passed);
  std::stop_source cancel;
  cancel.request_stop();
  EXPECT_EQ(name(race(cancel.get_token(), RaceDeadline(test::in(), reached.get_token()), done, kCounts).outcome),
            name(RaceOutcome::cancelled));

  // This second half checks that a signal arriving during the wait wakes the race. The 2s bound
  // lies far below the 10s instant.
  std::stop_source later;
  Completion<int> work;  // never finishes
  const auto started = Clock::now();
  std::jthread clock([&] {
    std::this_thread::sleep_for(20ms);
    later.request_stop();
  });
  const Raced<int> raced = race(std::stop_token(), RaceDeadline(started + 10s, later.get_token()), work, kCounts);
  EXPECT_EQ(name(raced.outcome), name(RaceOutcome::deadline_passed));
  EXPECT_LT(Clock::now() - started, 2s);  // woken by the signal, not by the steady instant
}

TEST(EitherStop, IsSetByEitherAndIsTheFirstItselfWhenTheSecondCannotBeSet) {
  for (const bool second_first : {false, true}) {
    std::stop_source first;
    std::stop_source second;
    // The merged token should report a stop when either input is stopped, whichever one is
    // stopped.
    const EitherStop either(first.get_token(), second.get_token());
    EXPECT_FALSE(either.token().stop_requested());
    (second_first ? second : first).request_stop();
    EXPECT_TRUE(either.token().stop_requested()) << second_first;
  }
  auto run = std::make_unique<std::stop_source>();
  const EitherStop alone(run->get_token(), std::stop_token());
  // When the second token has no source, the merged token is the first token itself and not a new
  // one.
  EXPECT_TRUE(alone.token() == run->get_token());
  run.reset();
  // Destroying the only source without a stop request makes stop_possible false on every token
  // that shares its state.
  EXPECT_FALSE(alone.token().stop_possible()) << "its closing stays visible";
}

TEST(Race, ALostCancelSourceCountsAsCancel) {
  auto cancel = std::make_unique<std::stop_source>();
  const std::stop_token token = cancel->get_token();
  Completion<int> work;
  const auto started = Clock::now();
  std::jthread dropper([&] {
    std::this_thread::sleep_for(20ms);
    cancel.reset();  // the run left Runs: its cancel sender is gone
  });
  const Raced<int> raced = race(token, started + 10s, work, kCounts);
  EXPECT_EQ(name(raced.outcome), name(RaceOutcome::cancelled));
  EXPECT_LT(Clock::now() - started, 2s);
}

TEST(Race, UnderDropsOutALostCancelSourceLeavesTheWorkAndTheDeadline) {
  auto cancel = std::make_unique<std::stop_source>();
  const std::stop_token token = cancel->get_token();
  auto work = std::make_shared<Completion<int>>();
  // cancel is captured by reference so the thread can destroy the caller's source.
  std::jthread producer([&cancel, work] {
    cancel.reset();  // the run left Runs before the tool operation finished
    std::this_thread::sleep_for(20ms);
    work->set(4);
  });
  // Under drops_out, losing the source removes the cancel from the contest, so the race keeps
  // waiting and the work finishes first.
  const Raced<int> raced = race(token, test::in(10s), *work, ClosedCancel::drops_out);
  ASSERT_EQ(name(raced.outcome), name(RaceOutcome::done));
  EXPECT_EQ(*raced.value, 4);

  // A cancel requested before its sender went away still counts under either policy.
  auto requested = std::make_unique<std::stop_source>();
  const std::stop_token stopped = requested->get_token();
  requested->request_stop();
  requested.reset();
  Completion<int> done;
  done.set(1);
  // The stop was requested before the source was destroyed, so the token still reports
  // stop_requested and the race ends as cancelled.
  EXPECT_EQ(name(race(stopped, test::in(), done, ClosedCancel::drops_out).outcome), name(RaceOutcome::cancelled));
}

TEST(Race, ASourceGoneBeforeTheRaceCountsOnlyForARunsSignal) {
  struct Case {
    ClosedCancel closed;
    RaceOutcome expected;
    const char* what;
  };
  // The source is already gone when the race starts. Only run_signal treats that as a cancel; the
  // other two policies let the finished work win.
  const Case cases[] = {
      {ClosedCancel::run_signal, RaceOutcome::cancelled, "a run's signal always had a source: it was closed"},
      {ClosedCancel::counts_as_cancel, RaceOutcome::done, "no source as the race began: nothing to lose"},
      {ClosedCancel::drops_out, RaceOutcome::done, "the cancel contender drops out"},
  };
  for (const Case& c : cases) {
    auto cancel = std::make_unique<std::stop_source>();
    const std::stop_token token = cancel->get_token();
    cancel.reset();
    Completion<int> work;
    work.set(2);
    EXPECT_EQ(name(race(token, test::in(), work, c.closed).outcome), name(c.expected)) << c.what;
  }
}

TEST(Race, ATokenWithoutSourceNeverCancels) {
  Completion<int> work;
  work.set(3);
  // time_point::max never passes and a default token has no source, so only the work can settle
  // this race.
  const Raced<int> raced = race(std::stop_token(), Clock::time_point::max(), work, kCounts);
  ASSERT_EQ(name(raced.outcome), name(RaceOutcome::done));
  EXPECT_EQ(*raced.value, 3);
}

TEST(Race, BlockingWorkAndItsFailures) {
  std::stop_source cancel;
  // race_blocking runs the function off the calling thread and wraps its return as the done value.
  const auto ok = race_blocking(cancel.get_token(), test::in(), kCounts, [] { return std::string("context"); });
  ASSERT_EQ(name(ok.outcome), name(RaceOutcome::done));
  EXPECT_EQ(*ok.value, std::string("context"));

  // A Status failure returned by the function is a normal done result carrying that error.
  const auto own = race_blocking(cancel.get_token(), test::in(), kCounts, []() -> Status { return fail("加载失败"); });
  ASSERT_EQ(name(own.outcome), name(RaceOutcome::done));
  EXPECT_EQ(own.value->error(), "加载失败");

  // An exception thrown by the function also yields done. The error holds a fixed message rather
  // than the exception's text.
  const auto died = race_blocking(cancel.get_token(), test::in(), kCounts, []() -> int { throw std::logic_error("bug"); });
  ASSERT_EQ(name(died.outcome), name(RaceOutcome::done));
  EXPECT_EQ(died.value->error(), "本地任务意外中断");
}

TEST(Race, CancelledBlockingWorkRunsOnUnseen) {
  std::stop_source cancel;
  std::latch release(1);
  auto finished = std::make_shared<Completion<int>>();
  // The latch keeps the task blocked until after the race has returned, so the race sees
  // unfinished work.
  auto handle = spawn_blocking([&release, finished] {
    release.wait();
    finished->set(1);
    return 5;
  });
  // The cancel is requested before racing, so the race ends immediately while the task is still
  // blocked.
  cancel.request_stop();
  EXPECT_EQ(name(race(cancel.get_token(), test::in(), *handle, kCounts).outcome), name(RaceOutcome::cancelled));
  release.count_down();
  // wait_until returns non-null only if finished was set before the future deadline.
  EXPECT_NE(finished->wait_until(test::in()), nullptr);  // the task ran to its end anyway
}

}  // namespace
}  // namespace quarvel
