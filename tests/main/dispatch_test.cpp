// The dispatch: exact names, synchronous calls answered on the UI thread before it
// returns, asynchronous calls as concurrent tasks, and every call answered once.
#include "main/dispatch.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "platform/headless/headless_app.hpp"
#include "support/call_harness.hpp"
#include "support/page_texts.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Handlers of a test-only table.
Result<Answer> echo(const CommandCall& call) {
  // A missing, null, non-integer or non-object n fails here, before anything else. Otherwise the
  // answer reports whether the handler ran on the UI thread, which the tests compare with each
  // command's mode.
  auto n = call.args().integer("n");
  if (!n) return fail(n.error());
  return Json{{"n", *n}, {"uiThread", call.app().on_ui_thread()}};
}

// Both calls of a pair must be inside at once, or each answers "alone".
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable arrived;
  // Counts calls of meet that have entered. It is shared by every test, so a test that uses it
  // sets it to 0 first.
  int inside = 0;
};
Rendezvous g_rendezvous;

// Each call waits up to 5 s for a second one to enter. If the dispatch ran the two calls one after
// the other, the first would time out with met false.
Result<Answer> meet(const CommandCall& call) {
  auto n = call.args().integer("n");
  if (!n) return fail(n.error());
  std::unique_lock lock(g_rendezvous.mutex);
  ++g_rendezvous.inside;
  g_rendezvous.arrived.notify_all();
  bool met = g_rendezvous.arrived.wait_for(lock, 5s, [] { return g_rendezvous.inside >= 2; });
  return Json{{"n", *n}, {"met", met}, {"uiThread", call.app().on_ui_thread()}};
}

// The tests pass x as an empty object, so at("missing") finds no key and throws inside the
// handler.
Result<Answer> throws(const CommandCall& call) { return Answer(call.args().find("x")->at("missing")); }

Result<Answer> bytes(const CommandCall&) { return RawBytes{{1, 2, 3}}; }

// Two sync entries and one async entry for the normal paths, a throwing handler in each mode, and
// a raw-bytes answer.
constexpr std::array<CommandEntry, 5> kProbeTable = {{
    {"probe_echo", CommandMode::sync, echo},
    {"probe_meet", CommandMode::async, meet},
    {"probe_throw_sync", CommandMode::sync, throws},
    {"probe_throw_async", CommandMode::async, throws},
    {"probe_bytes", CommandMode::sync, bytes},
}};

class DispatchTest : public ::testing::Test {
 protected:
  std::shared_ptr<HeadlessApp> app_ = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
  test::ThreadPerTask tasks_;
  // Members are built in declaration order, so tasks_ exists when its poster is handed to
  // dispatch_.
  Dispatch dispatch_{kProbeTable, tasks_.poster()};

  // Invokes on the UI thread, as the shell does; reports what invoke returned and
  // whether the call was answered by the time it returned.
  std::pair<bool, bool> invoke_on_ui(Invocation invocation) {
    std::promise<std::pair<bool, bool>> result;
    auto posted = app_->run_on_ui_thread([&] {
      // Copied before invoke takes the invocation, so whether the call was answered can still be
      // read after invoke returns.
      Reply reply = invocation.reply;
      bool handled = dispatch_.invoke(invocation);
      result.set_value({handled, reply.answered()});
    });
    EXPECT_TRUE(posted);
    auto future = result.get_future();
    // A bounded wait: if the posted job never runs, the test fails instead of hanging here.
    EXPECT_EQ(future.wait_for(5s), std::future_status::ready);
    return future.get();
  }
};

TEST_F(DispatchTest, SyncCommandRunsOnTheUiThreadAndAnswersBeforeReturning) {
  test::CallCapture call;
  // The extra argument is ignored. Only n and uiThread come back.
  auto [handled, answered] = invoke_on_ui(call.invocation(app_, "probe_echo", Json{{"n", 7}, {"extra", "x"}}));
  EXPECT_TRUE(handled);
  EXPECT_TRUE(answered);
  EXPECT_EQ(test::resolved_json(call.wait()), (Json{{"n", 7}, {"uiThread", true}}));
  EXPECT_EQ(call.answers(), 1);
}

TEST_F(DispatchTest, SyncCommandCalledElsewhereIsMovedToTheUiThread) {
  test::CallCapture call;
  auto invocation = call.invocation(app_, "probe_echo", Json{{"n", 1}});
  // Called from the test thread, the sync command is still answered from the UI thread. After stop
  // it must be refused, yet still answered exactly once.
  EXPECT_TRUE(dispatch_.invoke(invocation));
  EXPECT_EQ(test::resolved_json(call.wait()), (Json{{"n", 1}, {"uiThread", true}}));

  app_->stop();
  test::CallCapture late;
  auto after_end = late.invocation(app_, "probe_echo", Json{{"n", 2}});
  EXPECT_TRUE(dispatch_.invoke(after_end));
  auto refused = test::rejected_value(late.wait());
  ASSERT_TRUE(refused.has_value()) << "with the event loop gone the call is still answered";
  EXPECT_EQ(late.answers(), 1);
}

TEST_F(DispatchTest, DecodingFailureRejectsWithoutRunningTheCommand) {
  // Each of these lacks an integer n: an empty object, null, the string "7", an array and a bare
  // string.
  for (Json args : {Json::object(), Json{{"n", nullptr}}, Json{{"n", "7"}}, Json::array({7}), Json("n")}) {
    test::CallCapture call;
    auto [handled, answered] = invoke_on_ui(call.invocation(app_, "probe_echo", args));
    EXPECT_TRUE(handled && answered) << args.dump();
    auto error = test::rejected_value(call.wait());
    ASSERT_TRUE(error && error->is_string()) << args.dump();
    EXPECT_NE(error->get<std::string>().find("`n` for command `probe_echo`"), std::string::npos) << *error;
  }
}

TEST_F(DispatchTest, NamesMatchExactlyAndUnknownNamesAreLeftAlone) {
  // Changes of case, surrounding or trailing whitespace, suffixes, prefixes, a hyphen and the
  // empty name. None matches, so invoke returns false and leaves the call untouched and
  // unanswered.
  for (const char* name : {"Probe_echo", "PROBE_ECHO", "probe_echo ", " probe_echo", "probe_echo2", "probe_echo_x",
                           "probe_ech", "probe-echo", "probe_echo\n", ""}) {
    test::CallCapture call;
    auto invocation = call.invocation(app_, name, Json{{"n", 1}});
    EXPECT_FALSE(dispatch_.invoke(invocation)) << "[" << name << "]";
    EXPECT_EQ(invocation.command, name) << "an unhandled invocation stays with the caller";
    EXPECT_FALSE(invocation.reply.answered());
  }
}

// Both answers say met true and uiThread false: the two calls ran off the UI thread and overlapped
// in time.
TEST_F(DispatchTest, TwoCallsOfOneAsyncCommandRunTogetherAndEachGetsItsAnswer) {
  {
    std::lock_guard lock(g_rendezvous.mutex);
    g_rendezvous.inside = 0;
  }
  test::CallCapture first;
  test::CallCapture second;
  auto [handled1, answered1] = invoke_on_ui(first.invocation(app_, "probe_meet", Json{{"n", 1}}));
  auto [handled2, answered2] = invoke_on_ui(second.invocation(app_, "probe_meet", Json{{"n", 2}}));
  EXPECT_TRUE(handled1 && handled2);
  EXPECT_FALSE(answered1) << "an async command only posts its task";
  EXPECT_EQ(test::resolved_json(first.wait()), (Json{{"n", 1}, {"met", true}, {"uiThread", false}}));
  EXPECT_EQ(test::resolved_json(second.wait()), (Json{{"n", 2}, {"met", true}, {"uiThread", false}}));
  EXPECT_EQ(first.answers() + second.answers(), 2);
}

// In either mode the exception becomes one kCommandFailed rejection rather than escaping the
// dispatch.
TEST_F(DispatchTest, AHandlerThatThrowsIsRejectedInsteadOfEndingTheProgram) {
  for (const char* name : {"probe_throw_sync", "probe_throw_async"}) {
    test::CallCapture call;
    invoke_on_ui(call.invocation(app_, name, Json{{"x", Json::object()}}));
    EXPECT_EQ(test::rejected_value(call.wait()), Json(std::string(test::texts::kCommandFailed))) << name;
    EXPECT_EQ(call.answers(), 1) << name;
  }
}

// A RawBytes result arrives as a byte answer with its bytes unchanged, not converted to JSON.
TEST_F(DispatchTest, RawBytesAnswersPassThrough) {
  test::CallCapture call;
  invoke_on_ui(call.invocation(app_, "probe_bytes"));
  auto outcome = call.wait();
  ASSERT_TRUE(outcome.has_value());
  const auto* answer = std::get_if<Answer>(&*outcome);
  ASSERT_TRUE(answer != nullptr && answer->is_bytes());
  EXPECT_EQ(answer->bytes().bytes, (std::vector<std::uint8_t>{1, 2, 3}));
}

// Checks every entry: a unique name of 9 to 35 characters made only of lowercase letters and
// underscores, and a handler that is not null.
TEST(CommandTable, HoldsThe63CommandsWithTheirModes) {
  auto table = command_table();
  ASSERT_EQ(table.size(), 63u);
  std::set<std::string_view> names;
  int sync = 0;
  for (const auto& entry : table) {
    EXPECT_TRUE(names.insert(entry.name).second) << entry.name << " listed twice";
    EXPECT_GE(entry.name.size(), 9u) << entry.name;
    EXPECT_LE(entry.name.size(), 35u) << entry.name;
    for (char c : entry.name) EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '_') << entry.name;
    EXPECT_NE(entry.handler, nullptr) << entry.name;
    if (entry.mode == CommandMode::sync) ++sync;
  }
  // The count and the name set check each other. Exactly 16 entries are sync, and an entry is sync
  // exactly when its name is listed.
  EXPECT_EQ(sync, 16);
  const std::set<std::string_view> expected_sync = {
      "tutor_open",         "tutor_send",        "tutor_close",     "workspace_cancel",
      "workspace_open_url", "workspace_frame",   "workspace_release_frame", "auth_open_page",
      "create_workspace",   "save_preferences",  "bootstrap",       "mark_ready",
      "derudav_update_info", "local_agent_steer", "local_agent_cancel", "local_agent_answer_review"};
  for (const auto& entry : table) {
    EXPECT_EQ(entry.mode == CommandMode::sync, expected_sync.contains(entry.name)) << entry.name;
  }
}

}  // namespace
}  // namespace quarvel
