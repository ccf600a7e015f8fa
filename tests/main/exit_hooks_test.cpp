// The two hooks at the ends of the application's life, against the headless shell.
#include <gtest/gtest.h>

#include "auth/session_end.hpp"
#include "local_agent/run/runs.hpp"
#include "main/core.hpp"
#include "main/run_event_hook.hpp"
#include "main/second_instance_hook.hpp"
#include "main/startup_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/auth_fixture.hpp"

namespace quarvel {
namespace {

// Start-up state is registered before Core, and Core shares the fixture's auth, so a test reads
// through the fixture the same slot the hooks change through the app; the default argument builds
// a fresh fixture when a test needs no account.
std::shared_ptr<HeadlessApp> started_app(const test::AuthFixture& account = test::AuthFixture()) {
  auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  manage_startup_state(*app);
  app->manage(std::make_shared<Core>(std::chrono::steady_clock::now(), account.auth));
  return app;
}

TEST(RunEventHook, OnlyExitClearsTheSessionAndAdvancesItsGeneration) {
  test::AuthFixture account;
  auto app = started_app(account);
  test::sign_in(*account.auth, "u1");
  // Read after sign-in, so the checks below compare against the signed-in generation.
  const auto generation = test::current_generation(*account.auth);

  // Neither ready nor exit_requested may touch the slot; the block below checks that before the
  // exit event.
  on_run_event(*app, RunEvent::ready);
  on_run_event(*app, RunEvent::exit_requested);
  {
    auto slot = account.auth->slot.lock();
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ((*slot)->generation, generation) << "only Exit is acted on";
    EXPECT_FALSE((*slot)->user.is_null());
  }

  // Exit clears user, store and verification time and bumps the generation by one, yet keeps the
  // stored cookie.
  on_run_event(*app, RunEvent::exit);
  auto slot = account.auth->slot.lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ((*slot)->generation, generation + 1) << "a late sign-in reply now finds a newer generation";
  EXPECT_TRUE((*slot)->user.is_null());
  EXPECT_FALSE((*slot)->store);
  EXPECT_FALSE((*slot)->verified_at.has_value());
  EXPECT_EQ((*slot)->cookie, test::kTestCookie) << "the stored session survives for the next start";
}

TEST(RunEventHook, SignOutReachesTheSameStepsThroughManagedState) {
  test::AuthFixture account;
  auto app = started_app(account);
  test::sign_in(*account.auth, "u1");
  const auto generation = test::current_generation(*account.auth);
  auto steps = app->state<SessionEndSteps>();
  ASSERT_NE(steps, nullptr) << "registered with the start-up state";
  // Comparing against the address of end_session_work shows sign-out and the exit hook share one
  // function, so the checks after run() cover both paths.
  ASSERT_EQ(steps->run, &end_session_work);
  steps->run(*app);
  auto slot = account.auth->slot.lock();
  ASSERT_TRUE(slot.has_value());
  EXPECT_EQ((*slot)->generation, generation + 1);
  EXPECT_FALSE((*slot)->store);
}

TEST(RunEventHook, ExitWithoutCoreStillRunsTheOtherSteps) {
  auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  manage_startup_state(*app);
  // No Core: nothing to clear; the steps for the runs and the tutor still run, without a crash.
  on_run_event(*app, RunEvent::exit);
}

TEST(RunEventHook, ExitCancelsEveryRunWithoutEndingIt) {
  auto app = started_app();
  auto runs = app->state<Runs>();
  // Two runs with different keys show that exit reaches every registered run, not only the first.
  auto first = register_run(runs, RunKey{"a1", "w1", "c1", "r1"});
  auto second = register_run(runs, RunKey{"a2", "w2", "c2", "r2"});
  ASSERT_TRUE(first && second);
  on_run_event(*app, RunEvent::exit_requested);
  // exit_requested alone leaves the stop token unset.
  EXPECT_FALSE(first->signal.cancel.stop_requested());
  on_run_event(*app, RunEvent::exit);
  EXPECT_TRUE(first->signal.cancel.stop_requested());
  EXPECT_TRUE(second->signal.cancel.stop_requested());
  // A new run under the same first three key parts is still refused after exit, so the hook
  // cancels runs without removing them.
  EXPECT_FALSE(register_run(runs, RunKey{"a1", "w1", "c1", "r3"})) << "the runs end themselves";
}

TEST(SecondInstanceHook, ShowsThenFocusesWindowMainEveryTimeAndReadsNothing) {
  auto app = started_app();
  // The first start carries a file path, a child-mode flag and a working folder, the second
  // nothing; equal counts of two show the hook ignores both.
  on_second_instance(*app, SecondStart{{"/tmp/a file.txt", "--quarvel-workflow"}, "/somewhere"});
  on_second_instance(*app, SecondStart{});
  EXPECT_TRUE(app->main_window().visible());
  EXPECT_EQ(app->main_window().shows(), 2);
  EXPECT_EQ(app->main_window().focuses(), 2);
  // Core's window_shown stays false, so a second start does not count as the first reveal.
  EXPECT_FALSE(app->state<Core>()->window_shown) << "a second start is no reveal";
}

}  // namespace
}  // namespace quarvel
