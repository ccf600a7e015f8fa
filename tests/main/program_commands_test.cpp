// The program's own command table driven through the real dispatch and page-call road.
#include <gtest/gtest.h>

#include <future>

#include "main/core.hpp"
#include "main/dispatch.hpp"
#include "main/page_call.hpp"
#include "main/startup_state.hpp"
#include "platform/headless/headless_app.hpp"
#include "support/auth_fixture.hpp"
#include "support/call_harness.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Drives derudav_update_info through handle_page_call with the program's real grants and dispatch,
// on the UI thread of a headless app, to check session gating, argument decoding and that refused
// callers never reach a command. Before each test the fixture registers startup state, the auth
// state and Core on the app. The auth fixture and Core share one ManualClock, so a test can age a
// session by advancing it. kAccessId is an id that no sign-in produced.
constexpr const char* kAccessId = "3f0c2a4e-8b1d-4e6f-a2c3-5d7e9f1b3a5c";

class ProgramCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    manage_startup_state(*app_);
    app_->manage(core_->auth);
    app_->manage(core_);
  }

  // One call as the page makes it: on the UI thread, through the permission test.
  std::optional<ReplyOutcome> call(const std::string& command, Json args, Caller caller = Caller::main_page()) {
    test::CallCapture capture;
    // The invocation is built on the test thread and moved into the lambda; capture.wait() blocks
    // until the reply arrives, and answers() confirms a single reply.
    auto posted = app_->run_on_ui_thread([&, invocation = capture.invocation(app_, command, std::move(args), caller)] {
      handle_page_call(invocation, program_access(), dispatch_, nullptr);
    });
    EXPECT_TRUE(posted);
    auto outcome = capture.wait();
    EXPECT_EQ(capture.answers(), 1) << command;
    return outcome;
  }

  // The signed-in accessId.
  std::string sign_in() { return test::sign_in(*core_->auth, "user-1"); }

  ManualClock clock_;
  test::AuthFixture account_{test::kUnreachableServiceBase, clock_};
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  // Member order matters: clock_ and account_ are declared earlier, and core_ takes the clock's
  // current time and the fixture's auth when it is constructed.
  std::shared_ptr<Core> core_ = std::make_shared<Core>(clock_.monotonic_now(), account_.auth);
  test::ThreadPerTask tasks_;
  Dispatch dispatch_ = make_dispatch(tasks_.poster());
};

TEST_F(ProgramCommands, UpdateInfoAnswersVersionAndTargetOnlyToTheSignedInSession) {
  const Json signed_out = Json(std::string(test::texts::kSignInRequired));
  // Before any sign-in, an accessId gets the sign-in-required text.
  EXPECT_EQ(test::rejected_value(call("derudav_update_info", Json{{"accessId", kAccessId}})), signed_out);

  const std::string access_id = sign_in();
  const Json info = Json::parse(R"({"store":false,"target":"linux-x86_64","version":"0.6.10"})");
  EXPECT_EQ(test::resolved_json(call("derudav_update_info", Json{{"accessId", access_id}})), info);
  EXPECT_EQ(test::resolved_json(call("derudav_update_info", Json{{"accessId", access_id}, {"unused", {1, 2}}})), info)
      << "extra keys change nothing";
  // A well-formed but different id gets the same answer as being signed out.
  EXPECT_EQ(test::rejected_value(call("derudav_update_info", Json{{"accessId", "another"}})), signed_out);

  // Missing, null, numeric and non-object arguments fail while decoding, and the error names both
  // the accessId field and the command.
  for (Json args : {Json::object(), Json{{"accessId", nullptr}}, Json{{"accessId", 5}}, Json::array({kAccessId})}) {
    auto error = test::rejected_value(call("derudav_update_info", args));
    ASSERT_TRUE(error && error->is_string()) << args.dump();
    EXPECT_NE(error->get<std::string>().find("`accessId` for command `derudav_update_info`"), std::string::npos)
        << *error;
  }

  // Nothing refreshes the session in between, so elapsed time alone turns the answer back to
  // signed out.
  clock_.advance(300s);
  EXPECT_EQ(test::rejected_value(call("derudav_update_info", Json{{"accessId", access_id}})), signed_out)
      << "a session confirmed 300 s ago is stale";
}

TEST_F(ProgramCommands, RefusedCallsNeverReachTheDispatch) {
  const Json args{{"accessId", sign_in()}};
  for (Caller caller : {Caller{"settings", true, true}, Caller{"main", false, true}, Caller{"main", true, false}}) {
    auto error = test::rejected_value(call("derudav_update_info", args, caller));
    ASSERT_TRUE(error && error->is_string());
    EXPECT_TRUE(error->get<std::string>().starts_with("derudav_update_info not allowed")) << *error;
  }
  // A name outside the grants fails the permission check first, so the text is "not allowed" and
  // not a dispatch not-found message.
  auto unknown = test::rejected_value(call("derudav_update_info_v2", args));
  ASSERT_TRUE(unknown && unknown->is_string());
  EXPECT_TRUE(unknown->get<std::string>().starts_with("derudav_update_info_v2 not allowed")) << *unknown;
}

}  // namespace
}  // namespace quarvel
