// The run registry on a clock that stands still until the test moves it.
#include "local_agent/run/runs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Exercises the Runs registry on a ManualClock that moves only when a test advances it: admission
// limits, cross-workspace cancels, remembered early cancels, the deadline, steering queues,
// reviews, ending a run and a poisoned lock. The helpers wrap register_run: enter insists on
// success, refusal returns the failure text or an empty string, and steer queues a text through
// queue_steering. A run stays registered as long as its RegisteredRun lives, so tests unregister
// by dropping, popping or resetting it.
RunKey key(std::string access, std::string workspace, std::string chat, std::string request = "r") {
  return RunKey{std::move(access), std::move(workspace), std::move(chat), std::move(request)};
}

class RunRegistry : public ::testing::Test {
 protected:
  // A registration that must succeed.
  RegisteredRun enter(RunKey k) {
    auto registered = register_run(runs_, std::move(k));
    // A refused registration throws, which fails the test that needed it.
    if (!registered) throw std::runtime_error("registration refused: " + registered.error());
    return std::move(*registered);
  }
  // The registration's failure text; "" when it was accepted (and is then dropped).
  std::string refusal(RunKey k) {
    auto registered = register_run(runs_, std::move(k));
    // An accepted registration is a temporary dropped at the end of this statement, so the run
    // unregisters at once and leaves the chat free.
    return registered ? std::string() : registered.error();
  }
  // A steer's registry half with a write that only hands back its text.
  Status steer(const RunKey& k, std::string text) {
    // The write runs inside queue_steering, under its lock, while text is still alive; returning
    // the text asks for it to be queued.
    return runs_->queue_steering(k, [&]() -> Result<std::optional<std::string>> { return std::optional(text); });
  }

  // Declared before runs_ because members are built in declaration order and the registry is given
  // this clock.
  ManualClock clock_;
  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>(clock_);
};

TEST_F(RunRegistry, EightRunsAtOnceAndOnePerChat) {
  std::vector<RegisteredRun> held;
  // Eight runs of one account and workspace fill the limit.
  for (int i = 0; i < 8; ++i) held.push_back(enter(key("A", "W", "chat" + std::to_string(i))));
  EXPECT_EQ(refusal(key("A", "W", "chat8")), "当前对话正在处理另一条消息");
  // A different account and chat are refused too, because all eight slots are taken.
  EXPECT_EQ(refusal(key("B", "V", "other")), "当前对话正在处理另一条消息") << "the limit counts every account";

  // Dropping one run frees a slot; the registration that refusal accepts is dropped again at once.
  held.pop_back();
  EXPECT_EQ(refusal(key("A", "W", "chat8")), "");

  // A second message in a chat whose run is still registered, even with a new request id.
  EXPECT_EQ(refusal(key("A", "W", "chat0", "another request")), "当前对话正在处理另一条消息");
  EXPECT_EQ(refusal(key("A", "W", "chat0")), "当前对话正在处理另一条消息");
  // Another account may use the same workspace and chat ids.
  EXPECT_EQ(refusal(key("B", "W", "chat0")), "");
}

TEST_F(RunRegistry, ARunInAnotherWorkspaceOfTheSameAccessIsCancelled) {
  const RegisteredRun first = enter(key("A", "W1", "c1"));
  const RegisteredRun second = enter(key("A", "W1", "c2"));
  const RegisteredRun same_workspace = enter(key("A", "W2", "c3"));
  const RegisteredRun other_account = enter(key("B", "W1", "c1"));

  // Registering in W2 cancels every run of access A in other workspaces, but not A's runs in W2 or
  // any run of another account.
  const RegisteredRun newcomer = enter(key("A", "W2", "c4"));
  EXPECT_TRUE(first.signal.cancel.stop_requested());
  EXPECT_TRUE(second.signal.cancel.stop_requested());
  EXPECT_FALSE(same_workspace.signal.cancel.stop_requested());
  EXPECT_FALSE(other_account.signal.cancel.stop_requested());
  EXPECT_FALSE(newcomer.signal.cancel.stop_requested());
  EXPECT_EQ(test::error_of(check_run_cancelled(first.signal)), "已停止本轮对话");

  // The cancelled runs stay registered until they end: their chats are still busy.
  EXPECT_EQ(refusal(key("A", "W1", "c1", "again")), "当前对话正在处理另一条消息");
}

TEST_F(RunRegistry, ARefusedRunCancelsNobody) {
  const RegisteredRun w2 = enter(key("A", "W2", "c2"));
  // Two runs are registered here, so six runs of B below make 2 + 6 = 8 and fill the limit.
  const RegisteredRun w1 = enter(key("A", "W1", "c1"));  // the run in W2 is cancelled, still registered
  // Refused for its chat: the run of W1 is left alone.
  EXPECT_EQ(refusal(key("A", "W2", "c2", "r2")), "当前对话正在处理另一条消息");
  EXPECT_FALSE(w1.signal.cancel.stop_requested());
  // Refused for a remembered cancel: the same.
  runs_->cancel(key("A", "W2", "c9"));
  EXPECT_EQ(refusal(key("A", "W2", "c9")), "已停止本轮对话");
  EXPECT_FALSE(w1.signal.cancel.stop_requested());
  // Refused for the limit: the same.
  std::vector<RegisteredRun> held;
  for (int i = 0; i < 6; ++i) held.push_back(enter(key("B", "W", "c" + std::to_string(i))));
  EXPECT_EQ(refusal(key("A", "W3", "c3")), "当前对话正在处理另一条消息");
  EXPECT_FALSE(w1.signal.cancel.stop_requested());
}

TEST_F(RunRegistry, AnEarlyCancelStopsEveryRegistrationOfItsKeyFor60Seconds) {
  const RunKey k = key("A", "W", "c");
  // Nothing is registered under k, so the cancel is remembered rather than signalled.
  runs_->cancel(k);
  EXPECT_EQ(refusal(k), "已停止本轮对话");
  // 59.999 s later the remembered cancel still refuses the key.
  clock_.advance(59s + 999ms);
  EXPECT_EQ(refusal(k), "已停止本轮对话") << "the remembered cancel is not consumed";
  EXPECT_EQ(refusal(key("A", "W", "c", "other request")), "") << "only its own key";
  // At exactly 60 s it is gone.
  clock_.advance(1ms);
  EXPECT_EQ(refusal(k), "") << "60 whole seconds later it is forgotten";

  // Cancelling a registered run sets its signal and remembers nothing.
  {
    const RegisteredRun run = enter(k);
    // With a run registered under k, the cancel sets that run's signal and remembers nothing, so k
    // is free once the run ends.
    runs_->cancel(k);
    EXPECT_TRUE(run.signal.cancel.stop_requested());
  }
  EXPECT_EQ(refusal(k), "");
}

TEST_F(RunRegistry, AtMost256CancelsAreRemembered) {
  // 255 remembered cancels at 0 s, each for its own request id.
  for (int i = 0; i < 255; ++i) runs_->cancel(key("A", "W", "c", "r" + std::to_string(i)));
  clock_.advance(30s);
  // r0 is already remembered, so this moves it to 30 s without adding an entry: still 255.
  runs_->cancel(key("A", "W", "c", "r0"));  // takes the new instant
  // r255 is the 256th entry and fills the memory.
  runs_->cancel(key("A", "W", "c", "r255"));
  // A 257th is dropped, though the cancel call itself still succeeds.
  runs_->cancel(key("A", "W", "c", "one too many"));
  EXPECT_EQ(refusal(key("A", "W", "c", "one too many")), "") << "dropped, though reported as accepted";
  EXPECT_EQ(refusal(key("A", "W", "c", "r255")), "已停止本轮对话");

  // At 60 s, r1 to r254 expire and free room, while r0 and r255 are 30 s old.
  clock_.advance(30s);  // r1 to r254 are 60 s old now; r0 and r255 30 s
  EXPECT_EQ(refusal(key("A", "W", "c", "r0")), "已停止本轮对话");
  EXPECT_EQ(refusal(key("A", "W", "c", "r1")), "");
  runs_->cancel(key("A", "W", "c", "room again"));
  EXPECT_EQ(refusal(key("A", "W", "c", "room again")), "已停止本轮对话");
}

TEST_F(RunRegistry, TheDeadlineIs720SecondsAfterRegistrationAndACancelComesFirst) {
  const RegisteredRun run = enter(key("A", "W", "c"));
  // 719.999 s after registration the run is still on time.
  clock_.advance(719s + 999ms);
  EXPECT_TRUE(check_run_cancelled(run.signal).has_value());
  // The last millisecond reaches 720 s and the check gives the timeout text.
  clock_.advance(1ms);
  auto late = check_run_cancelled(run.signal);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "本轮对话已超时");
  // Once a cancel is set as well, the stopped text is given instead of the timeout.
  runs_->cancel(key("A", "W", "c"));
  auto both = check_run_cancelled(run.signal);
  ASSERT_FALSE(both.has_value());
  EXPECT_EQ(both.error(), "已停止本轮对话");
}

TEST_F(RunRegistry, SteeringOpensWithTheTurnAndClosesAfterTheFinalAnswer) {
  const RunKey k = key("A", "W", "c");
  EXPECT_EQ(test::error_of(steer(k, "x")), "本轮已结束，请重新发送") << "not registered yet";
  const RegisteredRun run = enter(k);
  EXPECT_EQ(test::error_of(steer(k, "x")), "本轮尚未开始或正在结束，请稍后再发送") << "not begun in the database";
  // Before steering is opened, taking gives an empty list.
  EXPECT_EQ(take_steering(run.registration, false), std::vector<std::string>{});

  ASSERT_TRUE(open_steering(run.registration));
  ASSERT_TRUE(steer(k, "first"));
  ASSERT_TRUE(steer(k, "second"));
  // Asking to close while texts are queued hands them back and leaves the queue open, so the third
  // steer below is still accepted.
  EXPECT_EQ(take_steering(run.registration, true), (std::vector<std::string>{"first", "second"}))
      << "queued texts keep the list open";
  ASSERT_TRUE(steer(k, "third"));
  // Without the close request the queue stays open after the texts are taken.
  EXPECT_EQ(take_steering(run.registration, false), std::vector<std::string>{"third"});
  EXPECT_EQ(take_steering(run.registration, false), std::vector<std::string>{});
  // With nothing queued, the close request takes effect and later steers are refused.
  EXPECT_EQ(take_steering(run.registration, true), std::vector<std::string>{});
  EXPECT_EQ(test::error_of(steer(k, "too late")), "本轮尚未开始或正在结束，请稍后再发送");

  // A write that fails queues nothing.
  ASSERT_TRUE(open_steering(run.registration));
  // The write's failure text comes back as the steer's error, and nothing is queued.
  auto refused = runs_->queue_steering(k, []() -> Result<std::optional<std::string>> { return fail("写入失败"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "写入失败");
  // A write that succeeds with no text is accepted but queues nothing.
  ASSERT_TRUE(runs_->queue_steering(k, []() -> Result<std::optional<std::string>> { return std::nullopt; }));
  EXPECT_EQ(take_steering(run.registration, false), std::vector<std::string>{});

  // A cancel ends steering with the same text as an unregistered run.
  runs_->cancel(k);
  EXPECT_EQ(test::error_of(steer(k, "x")), "本轮已结束，请重新发送") << "cancelled";
}

TEST_F(RunRegistry, EndingTheRunRemovesItsEntries) {
  const RunKey k = key("A", "W", "c");
  std::optional<RegisteredRun> run(enter(k));
  ASSERT_TRUE(open_steering(run->registration));
  // Leaves a review pending, to be seen after the run ends.
  auto waiting = register_review(run->registration, "review-1");
  ASSERT_TRUE(waiting);
  // The token is copied before the reset, so it can be checked after the stop source is gone.
  const std::stop_token signal = run->signal.cancel;
  run.reset();

  // The source was destroyed without a stop being requested, so no stop is possible any more.
  EXPECT_FALSE(signal.stop_possible()) << "the cancel signal closes";
  EXPECT_EQ(test::error_of(steer(k, "x")), "本轮已结束，请重新发送");
  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review-1", {true, nullptr})), "这次操作确认已失效");
  // The wait ends as done with no value: the closed reply slot is not reported as a cancel.
  const Raced<ReviewAnswer> closed = waiting->wait(std::stop_token(), test::in(), ClosedCancel::counts_as_cancel);
  ASSERT_EQ(closed.outcome, RaceOutcome::done);
  EXPECT_FALSE(closed.value) << "the reply slot closes without an answer";
  EXPECT_EQ(refusal(k), "") << "the chat is free again";

  // A moved registration unregisters once, from where it went.
  RegisteredRun moved = enter(k);
  // taken now holds the registration; moved's copy is moved-from and does not unregister again
  // when it is destroyed.
  RunRegistration taken = std::move(moved.registration);
  // The chat is still busy, because taken holds the run.
  EXPECT_EQ(refusal(key("A", "W", "c", "r2")), "当前对话正在处理另一条消息");
}

TEST_F(RunRegistry, OneReviewAtATimeAnsweredOnceByItsId) {
  const RunKey k = key("A", "W", "c");
  const RegisteredRun run = enter(k);
  auto reply = register_review(run.registration, "review-1");
  ASSERT_TRUE(reply);
  // While one review is pending, the run takes no second review and reports the stopped text.
  EXPECT_EQ(test::error_of(register_review(run.registration, "review-2")), "已停止本轮对话") << "one pending review per run";

  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review-2", {true, nullptr})), "这次操作确认已失效");
  // A matching review id under another key is refused too, and the pending review stays.
  EXPECT_EQ(test::error_of(runs_->answer_review(key("A", "W", "c", "other"), "review-1", {true, nullptr})),
            "这次操作确认已失效");
  // The right key and id deliver the answer; the earlier wrong attempts did not consume the
  // review.
  ASSERT_TRUE(runs_->answer_review(k, "review-1", {true, Json{{"q1", "是"}}})) << "the wrong id left it in place";
  const Raced<ReviewAnswer> got = reply->wait(std::stop_token(), test::in(), ClosedCancel::counts_as_cancel);
  ASSERT_EQ(got.outcome, RaceOutcome::done);
  ASSERT_TRUE(got.value);
  EXPECT_TRUE(got.value->approved);
  EXPECT_EQ(got.value->answers, (Json{{"q1", "是"}}));
  // An answered review is gone, so a second answer is refused.
  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review-1", {false, nullptr})), "这次操作确认已失效");

  // The next review of the run; its waiter has gone away.
  {
    auto gone = register_review(run.registration, "review-3");
    ASSERT_TRUE(gone);
  }
  // The waiter was destroyed at the end of the block, so the answer gets the already-ended text
  // instead.
  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review-3", {false, nullptr})), "这次操作确认已结束");

  // A cancelled run takes no review and no answer.
  auto pending = register_review(run.registration, "review-4");
  ASSERT_TRUE(pending);
  // The cancel drops the pending review-4, and the run accepts no new review.
  runs_->cancel(k);
  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review-4", {true, nullptr})), "这次操作确认已失效");
  EXPECT_EQ(test::error_of(register_review(run.registration, "review-5")), "已停止本轮对话");
}

TEST_F(RunRegistry, CancelAllSetsEverySignalAndRemovesNothing) {
  const RegisteredRun a = enter(key("A", "W", "c1"));
  const RegisteredRun b = enter(key("B", "V", "c2"));
  // Every registered run's signal is set, across accounts, but every run stays registered.
  cancel_all_runs(*runs_);
  EXPECT_TRUE(a.signal.cancel.stop_requested());
  EXPECT_TRUE(b.signal.cancel.stop_requested());
  EXPECT_EQ(refusal(key("A", "W", "c1", "next")), "当前对话正在处理另一条消息") << "still registered";
}

TEST_F(RunRegistry, APoisonedLockIsBusyForAllButCancelWhichDoesNothing) {
  const RunKey k = key("A", "W", "c");
  std::optional<RegisteredRun> run(enter(k));
  ASSERT_TRUE(open_steering(run->registration));
  // A steering write that fails inside, under the lock.
  EXPECT_THROW(static_cast<void>(runs_->queue_steering(
                   k, []() -> Result<std::optional<std::string>> { throw std::runtime_error("disk on fire"); })),
               std::runtime_error);

  // Every call that takes the lock now fails with the busy text instead of throwing.
  EXPECT_EQ(refusal(key("B", "V", "c")), "本地任务繁忙");
  EXPECT_EQ(test::error_of(open_steering(run->registration)), "本地任务繁忙");
  EXPECT_EQ(test::error_of(take_steering(run->registration, true)), "本地任务繁忙");
  EXPECT_EQ(test::error_of(register_review(run->registration, "review")), "本地任务繁忙");
  EXPECT_EQ(test::error_of(steer(k, "x")), "本地任务繁忙");
  EXPECT_EQ(test::error_of(runs_->answer_review(k, "review", {true, nullptr})), "本地任务繁忙");

  // A cancel and a cancel-all both need the lock, so they do nothing and neither throws.
  runs_->cancel(k);
  cancel_all_runs(*runs_);
  EXPECT_FALSE(run->signal.cancel.stop_requested()) << "cancel and cancel_all do nothing";
  // check_run_cancelled reads only the signal, so it still reports the run as fine.
  EXPECT_TRUE(check_run_cancelled(run->signal)) << "the run's own checks take no lock";
  // Unregistering also needs the lock; it is skipped without throwing from the destructor.
  run.reset();  // unregistering does nothing, and does not fail
}

}  // namespace
}  // namespace quarvel
