/*
 * Tests the one-shot channel that make_one_shot returns as a sender and receiver pair. send
 * returns false once a value was sent, the receiver is gone, or the sender was moved from.
 * receiver.wait races the value against a stop token and a deadline, and reports which came first.
 * Every wait is given ClosedCancel::counts_as_cancel. Helper threads sleep 20 ms before they act,
 * so the wait is already blocked when the send, drop or cancel arrives.
 */
#include "common/one_shot.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>

#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr ClosedCancel kCounts = ClosedCancel::counts_as_cancel;

struct Answer {
  bool approved;
  std::string answers;
};

TEST(OneShot, TheValuePassesOnce) {
  auto [sender, receiver] = make_one_shot<Answer>();
  EXPECT_TRUE(sender.send({true, "[\"是\"]"}));
  EXPECT_FALSE(sender.send({false, ""}));  // at most once
  std::stop_source cancel;
  const Raced<Answer> got = receiver.wait(cancel.get_token(), test::in(), kCounts);
  ASSERT_EQ(got.outcome, RaceOutcome::done);
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->approved);
  EXPECT_EQ(got.value->answers, "[\"是\"]");
}

TEST(OneShot, SendReportsADroppedReceiver) {
  auto [sender, receiver] = make_one_shot<int>();
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(1));  // the caller answers "这次操作确认已结束"
}

TEST(OneShot, ADroppedSenderEndsTheWaitWithoutAValue) {
  auto [sender, receiver] = make_one_shot<int>();
  // Moving the sender into `gone` destroys it inside the thread once the sleep ends, closing the
  // channel while the receiver waits.
  std::jthread dropper([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    auto gone = std::move(s);
  });
  std::stop_source cancel;
  const Raced<int> got = receiver.wait(cancel.get_token(), test::in(10s), kCounts);
  // A closed channel ends the wait as done with no value, not as cancelled.
  EXPECT_EQ(got.outcome, RaceOutcome::done);
  EXPECT_FALSE(got.value);  // the caller answers "操作确认已关闭"
}

TEST(OneShot, ASendFromAnotherThreadWakesTheReceiver) {
  auto [sender, receiver] = make_one_shot<std::string>();
  std::jthread answerer([s = std::move(sender)]() mutable {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(s.send("ok"));
  });
  std::stop_source cancel;
  const Raced<std::string> got = receiver.wait(cancel.get_token(), test::in(10s), kCounts);
  ASSERT_EQ(got.outcome, RaceOutcome::done);
  EXPECT_EQ(got.value, std::optional<std::string>("ok"));
}

TEST(OneShot, TheWaitFollowsTheRaceOrder) {
  auto [sender, receiver] = make_one_shot<int>();
  ASSERT_TRUE(sender.send(9));
  std::stop_source cancel;
  cancel.request_stop();
  // Though a value is already waiting, a requested stop wins over it, and a passed deadline comes
  // next. The third wait still gets 9, so neither earlier wait took the value.
  EXPECT_EQ(receiver.wait(cancel.get_token(), test::in(), kCounts).outcome, RaceOutcome::cancelled);
  EXPECT_EQ(receiver.wait(std::stop_token(), Clock::now() - 1ms, kCounts).outcome, RaceOutcome::deadline_passed);
  const Raced<int> got = receiver.wait(std::stop_token(), test::in(), kCounts);
  ASSERT_EQ(got.outcome, RaceOutcome::done);
  EXPECT_EQ(got.value, 9);
}

TEST(OneShot, ACancelDuringTheWaitWakesTheReceiver) {
  auto [sender, receiver] = make_one_shot<int>();
  std::stop_source cancel;
  const auto started = Clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancel.request_stop();
  });
  EXPECT_EQ(receiver.wait(cancel.get_token(), started + 10s, kCounts).outcome, RaceOutcome::cancelled);
  // Far below the 10 s deadline, so it was the cancel that woke the wait.
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_TRUE(sender.send(1));  // the receiver still exists: the value is stored, unseen
}

TEST(OneShot, AMovedFromSenderSendsNothing) {
  auto [sender, receiver] = make_one_shot<int>();
  OneShotSender<int> moved = std::move(sender);
  // The moved-from sender can no longer reach the receiver, so only `moved` delivers.
  EXPECT_FALSE(sender.send(1));  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.send(2));
  EXPECT_EQ(receiver.wait(std::stop_token(), test::in(), kCounts).value, 2);
}

}  // namespace
}  // namespace quarvel
