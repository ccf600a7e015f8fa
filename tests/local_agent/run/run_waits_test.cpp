// The waits of a run: blocking work, messages to a real harness and model calls to the
// stand-in gateway, raced against the run's cancel signal and deadline; and the gateway's
// account header.
#include "local_agent/run/run_waits.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <optional>
#include <string>

#include "local_agent/gateway_fixture.hpp"
#include "local_agent/sidecar/harness_fixture.hpp"
#include "local_agent/sidecar/sidecar_transport.hpp"
#include "support/error_of.hpp"
#include "support/eventually.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Races a run's waits against its cancel signal and deadline, and checks which text each ending
// gives. The waits are a blocking body, a send to or receive from a harness process, and a model
// request. The fixture registers one run in its own Runs registry and keeps the RegisteredRun in
// an optional, so a test can reset it to unregister the run. The clock tests build a Runs on a
// ManualClock and move it by hand, while past_deadline gives a signal that is already late. A race
// gives the body's own result or failure, the stopped text on a cancel or a closed signal, or the
// timeout text at the deadline, and a cancel is checked before the deadline.
class RunWaits : public ::testing::Test {
 protected:
  RunWaits() {
    auto registered = register_run(runs_, RunKey{"a", "w", "c", "r"});
    if (!registered) throw std::runtime_error(registered.error());
    run_.emplace(std::move(*registered));
  }
  // The copy's deadline sits 1 ms behind the steady clock, so it is late while the run stays
  // registered and uncancelled; the copied stop token still shares the run's cancel state, so a
  // later cancel reaches the copy too.
  RunSignal past_deadline() const {
    RunSignal signal = run_->signal;
    signal.deadline = std::chrono::steady_clock::now() - 1ms;
    return signal;
  }
  // Starts the test harness with the given message wait and sends it its scripted steps before
  // returning it; any failure throws, which fails the calling test.
  static HarnessProcess harness(const Json& steps, std::chrono::milliseconds message_wait = kSidecarMessageWait) {
    auto started = spawn_harness(test::install_test_harness(), HarnessLaunch{std::nullopt, message_wait});
    if (!started) throw std::runtime_error(started.error());
    if (auto sent = sidecar_send(*started, test::scripted_start(steps)); !sent) throw std::runtime_error(sent.error().text);
    return std::move(*started);
  }

  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  // Held in an optional so a test can reset it, which unregisters the run and closes its signal.
  std::optional<RegisteredRun> run_;
};

// A registry on a test's clock, whose instants lie far from the steady clock's: the races
// still run until that clock reaches the deadline.
TEST(RunWaitsOnAnInjectedClock, RaceUntilTheRegistrysClockReachesTheDeadline) {
  ManualClock clock;
  auto runs = std::make_shared<Runs>(clock);
  auto run = register_run(runs, RunKey{"a", "w", "c", "r"});
  ASSERT_TRUE(run.has_value()) << run.error();
  // The clock starts well before the 720 s deadline, so the body runs and its value comes back.
  auto done = race_run_blocking(run->signal, [] { return 1; });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, 1);

  // 719 s of the 720 s allowed: the run is still on time for both the check and the race.
  clock.advance(719s);
  EXPECT_TRUE(check_run_cancelled(run->signal).has_value());
  EXPECT_TRUE(race_run_blocking(run->signal, [] { return 1; }).has_value());
  // At 720 s the clock reaches the deadline exactly, and the same race now ends with the timeout
  // text.
  clock.advance(1s);
  auto late = race_run_blocking(run->signal, [] { return 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "本轮对话已超时");
}

// On a test's clock a wait in progress ends when that clock reaches the deadline, as one on
// the real clock ends when the steady clock does.
TEST(RunWaitsOnAnInjectedClock, AMoveToTheDeadlineEndsTheWaitsInProgress) {
  ManualClock clock;
  auto runs = std::make_shared<Runs>(clock);
  auto run = register_run(runs, RunKey{"a", "w", "c", "r"});
  ASSERT_TRUE(run.has_value()) << run.error();
  // Owned by the blocking body too: it runs on after the lost race, and after this test.
  auto started = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  // The body reports that it has started and then blocks until released, so this race can only end
  // through the deadline.
  auto blocked = std::async(std::launch::async, [started, release, signal = run->signal] {
    return race_run_blocking(signal, [started, release] {
      started->count_down();
      release->wait();
      return 1;
    });
  });
  // A harness scripted to sleep never answers, so the receive below waits until something else
  // ends it.
  auto deaf = spawn_harness(test::install_test_harness(), HarnessLaunch{std::nullopt, kSidecarMessageWait});
  ASSERT_TRUE(deaf.has_value()) << deaf.error();
  ASSERT_TRUE(sidecar_send(*deaf, test::scripted_start(Json::array({{{"sleep", true}}}))));
  auto unanswered = std::async(std::launch::async, [&, signal = run->signal] { return race_harness_recv(signal, *deaf); });
  // The clock moves only once the body is running, so the advance ends a wait already in progress
  // rather than one that has not begun.
  started->wait();

  clock.advance(720s);
  ASSERT_EQ(blocked.wait_for(test::kWaitLimit), std::future_status::ready);
  ASSERT_EQ(unanswered.wait_for(test::kWaitLimit), std::future_status::ready) << "long before the harness's 30 s";
  // Released only after both futures are ready, which shows the deadline ended them and not the
  // body; the shared latch outlives this scope for the body still blocked on it.
  release->count_down();
  EXPECT_EQ(test::error_of(blocked.get()), "本轮对话已超时");
  EXPECT_EQ(test::error_of(unanswered.get()), "本轮对话已超时");
  // Waits for the sleeping harness process before the test ends.
  sidecar_wait(*deaf);
}

TEST_F(RunWaits, BlockingWorkGivesItsOwnResultOrTheRunsTexts) {
  auto done = race_run_blocking(run_->signal, [] { return std::string("项目上下文"); });
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, "项目上下文");
  // A body's own failure is handed back unchanged rather than replaced by a run text.
  auto own = race_run_blocking(run_->signal, []() -> Status { return fail("工作空间无效"); });
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), "工作空间无效");
  // An exception thrown by the body does not propagate: it becomes the local-task-interrupted
  // text.
  auto lost = race_run_blocking(run_->signal, []() -> int { throw std::runtime_error("bug"); });
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error(), "本地任务意外中断");

  auto late = race_run_blocking(past_deadline(), [] { return 1; });
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "本轮对话已超时");
  // The cancel reaches the copies that past_deadline makes because they share the run's stop
  // token, and it wins over their passed deadline.
  runs_->cancel(run_->registration.key());
  auto stopped = race_run_blocking(past_deadline(), [] { return 1; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已停止本轮对话") << "cancel is looked at before the deadline";
}

TEST_F(RunWaits, ARunThatLeavesTheRegistryEndsItsWaitAsStopped) {
  // Owned by the blocking body too: it runs on after the lost race, and after this test.
  auto release = std::make_shared<std::latch>(1);
  const RunSignal signal = run_->signal;
  auto waiting = std::async(std::launch::async, [release, signal] {
    return race_run_blocking(signal, [release] {
      release->wait();
      return 1;
    });
  });
  run_.reset();  // the run has left Runs: its signal is closed, never set
  // get blocks until the race ends, while the body is still waiting on the latch it is released
  // from only afterwards.
  auto ended = waiting.get();
  release->count_down();
  ASSERT_FALSE(ended.has_value());
  EXPECT_EQ(ended.error(), "已停止本轮对话");

  // A wait that begins after its run has gone ends the same way, at once.
  auto after = race_run_blocking(signal, [] { return 1; });
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "已停止本轮对话");
}

TEST_F(RunWaits, HarnessSendsCheckTheRunFirstAndPassTheHarnessTextsOn) {
  auto echo = harness(Json::array({{{"echo_lines", 1}}}));
  // On time, the message goes through, and the echo step returns the line it received as compact
  // JSON.
  ASSERT_TRUE(race_harness_send(run_->signal, echo, Json{{"type", "tool_result"}, {"steering", Json::array()}}));
  auto echoed = sidecar_recv(echo);
  ASSERT_TRUE(echoed.has_value()) << echoed.error().text;
  EXPECT_EQ((*echoed)["line"], R"({"steering":[],"type":"tool_result"})");

  auto late = race_harness_send(past_deadline(), echo, Json{{"type", "model_end"}});
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), "本轮对话已超时");
  // Waits for the echo harness to finish its single echo before the next harness is started.
  sidecar_wait(echo);

  // 200 ms is this harness's message wait, so a send it never reads fails with the harness's
  // receive-timeout text, not a run text.
  auto deaf = harness(Json::array({{{"sleep", true}}}), 200ms);
  // 4 << 20 is 4,194,304 bytes.
  const Json big{{"pad", std::string(4 << 20, 'x')}};  // more than the pipe (1 MiB) holds
  auto refused = race_harness_send(run_->signal, deaf, big);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "本机智能体接收消息超时");
}

TEST_F(RunWaits, ACancelEndsAHarnessSendThatCannotFinish) {
  auto deaf = harness(Json::array({{{"sleep", true}}}));
  const Json big{{"pad", std::string(4 << 20, 'x')}};
  // The sleeping harness never drains the pipe, so this send blocks until the cancel ends it.
  auto sending = std::async(std::launch::async, [&] { return race_harness_send(run_->signal, deaf, big); });
  runs_->cancel(run_->registration.key());
  auto stopped = sending.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已停止本轮对话");

  // Once the run is cancelled, a later send is refused with the stopped text.
  auto after = race_harness_send(run_->signal, deaf, Json{{"type", "model_end"}});
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), "已停止本轮对话");
}

// Model calls raced against the run, on the stand-in gateway.
class RunModelCalls : public test::GatewayTest {
 protected:
  RunModelCalls() {
    // access_id_ comes from GatewayTest, so the run belongs to the account the gateway calls use.
    auto registered = register_run(runs_, RunKey{access_id_, "ws-1", "c", "r"});
    if (!registered) throw std::runtime_error(registered.error());
    run_.emplace(std::move(*registered));
  }
  Result<ModelStream> raced(const RunSignal& signal) {
    // Each call sends the same harness body through call() with the shared auth; only the signal
    // varies between calls.
    return race_model_request(signal, test::harness_body(), call(), shared_auth());
  }

  std::shared_ptr<Runs> runs_ = std::make_shared<Runs>();
  std::optional<RegisteredRun> run_;
};

TEST_F(RunModelCalls, AnAcceptedCallStreamsAndAStoppedRunSendsNothing) {
  auto stream = raced(run_->signal);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  EXPECT_EQ(test::read_all(*stream).reply.text, "好的，这是模拟网关的回答。");
  // The accepted call is the only one the gateway has counted so far.
  ASSERT_EQ(gateway_requests(), 1u);

  RunSignal late = run_->signal;
  // A copy whose deadline has already passed, so the race refuses before any request leaves.
  late.deadline = std::chrono::steady_clock::now() - 1ms;
  auto timed_out = raced(late);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error(), "本轮对话已超时");
  runs_->cancel(run_->registration.key());
  auto stopped = raced(late);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error(), "已停止本轮对话");
  EXPECT_EQ(gateway_requests(), 1u) << "neither was sent";
}

TEST_F(RunModelCalls, ACancelWhileTheAnswerIsAwaitedStopsTheRun) {
  // A 10 s delay keeps the request held at the gateway long enough for the cancel to arrive
  // mid-call.
  fake::GatewayReply slow;
  slow.delay = 10s;
  slow.body = fake::text_answer({"迟"});
  gateway_->script(slow);
  auto pending = std::async(std::launch::async, [this, signal = run_->signal] { return raced(signal); });
  // The cancel waits until the gateway holds the request, so it ends a call that is actually in
  // flight.
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  runs_->cancel(run_->registration.key());
  ASSERT_EQ(pending.wait_for(test::kWaitLimit), std::future_status::ready) << "the call ended with the cancel";
  auto stream = pending.get();
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error(), "已停止本轮对话") << "not the gateway's unknown outcome";
}

TEST_F(RunModelCalls, OnATestsClockAMoveToTheDeadlineEndsTheAwaitedCall) {
  ManualClock clock;
  auto runs = std::make_shared<Runs>(clock);
  // A separate registry on its own clock; the fixture's run is not involved.
  auto run = register_run(runs, RunKey{access_id_, "ws-1", "c2", "r2"});
  ASSERT_TRUE(run.has_value()) << run.error();
  fake::GatewayReply slow;
  slow.delay = 10s;
  slow.body = fake::text_answer({"迟"});
  gateway_->script(slow);
  auto pending = std::async(std::launch::async, [this, signal = run->signal] { return raced(signal); });
  ASSERT_TRUE(test::eventually([&] { return gateway_->holding() == 1; }));
  // Moving the test's clock to the deadline, with no real time passing, ends the held call.
  clock.advance(720s);
  ASSERT_EQ(pending.wait_for(test::kWaitLimit), std::future_status::ready) << "the call ended with the deadline";
  EXPECT_EQ(test::error_of(pending.get()), "本轮对话已超时");
}

TEST(GatewayAccountHeader, ComesAfterTheRequestsOtherHeaders) {
  HttpRequest request("POST", *Url::parse("https://gateway.example/derudav/agent/v1/chat/completions"));
  request.headers = {{"Accept", "text/event-stream"}, {"Idempotency-Key", "k"}};
  // The account header is appended after the existing two, giving three headers with it last.
  with_account_header(request, "user-1");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers.back(), (std::pair<std::string, std::string>{"X-Quarvel-Account-Id", "user-1"}));
}

}  // namespace
}  // namespace quarvel
