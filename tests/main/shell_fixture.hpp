#pragma once
// The program's commands driven in-process as the page calls them: on the headless
// shell's UI thread, through the permission check and the dispatch, with Core over
// account state whose clock the test moves.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "main/core.hpp"
#include "main/dispatch.hpp"
#include "main/page_call.hpp"
#include "main/startup_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/auth_fixture.hpp"
#include "support/call_harness.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {

struct Shell {
  explicit Shell(const std::string& service_base = kUnreachableServiceBase) : account(service_base, clock) {
    manage_startup_state(*app);
    app->manage(core->auth);
    app->manage(core);
  }

  // Hands the call to the UI thread and returns at once; the invocation's reply and channel
  // sink see the rest.
  void post(Invocation invocation) {
    auto posted = app->run_on_ui_thread([this, invocation = std::move(invocation)] {
      handle_page_call(invocation, program_access(), dispatch, nullptr);
    });
    EXPECT_TRUE(posted);
  }

  std::optional<ReplyOutcome> call(const std::string& command, Json args = Json::object()) {
    CallCapture capture;
    auto posted = app->run_on_ui_thread([&, invocation = capture.invocation(app, command, std::move(args))] {
      handle_page_call(invocation, program_access(), dispatch, nullptr);
    });
    EXPECT_TRUE(posted);
    auto outcome = capture.wait();
    EXPECT_EQ(capture.answers(), 1) << command;
    return outcome;
  }

  ManualClock clock;
  AuthFixture account{kUnreachableServiceBase, clock};
  std::filesystem::path resources = make_temp_dir("resources");
  std::shared_ptr<HeadlessApp> app = std::make_shared<HeadlessApp>(HeadlessApp::Options{resources, {}});
  std::shared_ptr<Core> core = std::make_shared<Core>(clock.monotonic_now(), account.auth);
  ThreadPerTask tasks;
  Dispatch dispatch = make_dispatch(tasks.poster());
};

class ShellTest : public ::testing::Test {
 protected:
  std::optional<ReplyOutcome> call(const std::string& command, Json args = Json::object()) {
    return shell_.call(command, std::move(args));
  }

  Shell shell_;
  ManualClock& clock_ = shell_.clock;
  AuthFixture& account_ = shell_.account;
  const std::filesystem::path& resources_ = shell_.resources;
  std::shared_ptr<HeadlessApp>& app_ = shell_.app;
  std::shared_ptr<Core>& core_ = shell_.core;
};

}  // namespace quarvel::test
