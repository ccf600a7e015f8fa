// `mark_ready`, the one reveal of window "main" and the timing file.
#include "main/readiness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "main/shell_fixture.hpp"
#include "support/eventually.hpp"
#include "support/page_texts.hpp"
#include "support/scoped_env.hpp"
#include "support/test_files.hpp"

namespace quarvel {
namespace {

using test::read_file;

using namespace std::chrono_literals;

// Exercises mark_ready and ready_fallback: each valid report records a first-time value in
// milliseconds per phase on Core, the first report or the fallback reveals and focuses window main
// once, and each valid report rewrites the JSON timing file named by QUARVEL_PERF_OUTPUT.
// MarkReady adds to the shell fixture report, which keeps only a rejection value, timing, which
// builds the exact expected file text with sorted keys, this process's pid and a fixed version,
// and shows, the window's reveal count. Each fixture sets a fresh temporary timing path in the
// environment for its own lifetime. The Readiness tests use their own shells to race the fallback
// against a report and to check that the fallback keeps no app alive.
class MarkReady : public test::ShellTest {
 protected:
  std::optional<Json> report(Json args) { return test::rejected_value(call("mark_ready", std::move(args))); }
  std::string timing(std::uint64_t native, std::uint64_t content, std::uint64_t workspace) const {
    return "{\"nativeReadyMs\":" + std::to_string(native) + ",\"pid\":" + std::to_string(::getpid()) +
           ",\"todayContentReadyMs\":" + std::to_string(content) + ",\"version\":\"0.6.10\",\"workspaceReadyMs\":" +
           std::to_string(workspace) + "}";
  }
  int shows() { return app_->main_window().shows(); }

  std::filesystem::path timing_file_ = test::make_temp_dir("perf") / "timing.json";
  test::ScopedEnv perf_{"QUARVEL_PERF_OUTPUT", timing_file_.string()};
};

TEST_F(MarkReady, RecordsFirstTimesRevealsOnceAndRewritesTheTimingFile) {
  // With 812.4 ms elapsed the stored value is 813; a workspace report also fills the native time
  // while that is still 0.
  clock_.advance(812ms + 400us);
  EXPECT_EQ(test::resolved_json(call("mark_ready", Json{{"phase", "workspace"}})), Json(nullptr));
  EXPECT_EQ(core_->workspace_ready_ms.load(), 813u);
  EXPECT_EQ(core_->native_ready_ms.load(), 813u);
  EXPECT_EQ(core_->today_content_ready_ms.load(), 0u);
  EXPECT_EQ(shows(), 1);
  EXPECT_EQ(app_->main_window().focuses(), 1);
  EXPECT_EQ(read_file(timing_file_), timing(813, 0, 813));

  clock_.advance(100ms);
  // The content phase sets only its own time; native keeps its first value.
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json{{"phase", "content"}})));
  EXPECT_EQ(core_->today_content_ready_ms.load(), 913u);
  EXPECT_EQ(core_->native_ready_ms.load(), 813u) << "set once";
  EXPECT_EQ(read_file(timing_file_), timing(813, 913, 813));

  // Deleting the file before a repeat report shows the report writes it again even though no time
  // changes.
  std::filesystem::remove(timing_file_);
  clock_.advance(1s);
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json{{"phase", "workspace"}})));
  EXPECT_EQ(core_->workspace_ready_ms.load(), 813u) << "the first time stays";
  EXPECT_EQ(read_file(timing_file_), timing(813, 913, 813)) << "rewritten on every valid report";
  EXPECT_EQ(shows(), 1) << "revealed once";
}

TEST_F(MarkReady, WindowIsTheDefaultPhaseAndSetsOnlyTheNativeTime) {
  // The stale file is longer than the new JSON, so it must be truncated or its tail would remain.
  std::ofstream(timing_file_) << std::string(500, 'x');  // an older, longer file is emptied first
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json::object())));
  // 0 stands for unset, so even a report inside the first millisecond stores 1.
  EXPECT_EQ(core_->native_ready_ms.load(), 1u) << "within the first millisecond";
  EXPECT_EQ(read_file(timing_file_), timing(1, 0, 0));
  clock_.advance(5ms);
  // A null phase is handled like a missing one; both mean window.
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json{{"phase", nullptr}})));
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json{{"phase", "window"}})));
  EXPECT_EQ(core_->native_ready_ms.load(), 1u);
  EXPECT_EQ(core_->workspace_ready_ms.load() + core_->today_content_ready_ms.load(), 0u);
  EXPECT_EQ(shows(), 1);
}

TEST_F(MarkReady, AnUnknownPhaseChangesNothing) {
  // Phase names match exactly: other case, empty, a trailing blank and an unlisted name all get
  // the unknown-phase text.
  for (const char* phase : {"Window", "WORKSPACE", "Content", "", "window ", "today"}) {
    EXPECT_EQ(report(Json{{"phase", phase}}), Json(std::string(test::texts::kUnknownPhase))) << phase;
  }
  // A number fails type decoding before the phase check, so its text differs.
  auto mistyped = report(Json{{"phase", 5}});
  ASSERT_TRUE(mistyped && mistyped->is_string());
  EXPECT_NE(mistyped->get<std::string>(), test::texts::kUnknownPhase) << "refused while decoding";
  // None of the refusals recorded a time, revealed the window or wrote the file.
  EXPECT_EQ(core_->native_ready_ms.load(), 0u);
  EXPECT_EQ(shows(), 0);
  EXPECT_FALSE(std::filesystem::exists(timing_file_));
}

TEST_F(MarkReady, AnUnwritableTimingFileIsReportedAfterTheRevealAndTimes) {
  // The parent folder does not exist, so writing fails with the system's error text, after the
  // time is stored and the window shown.
  test::ScopedEnv nowhere("QUARVEL_PERF_OUTPUT", (test::make_temp_dir("perf") / "missing" / "t.json").string());
  EXPECT_EQ(report(Json{{"phase", "workspace"}}), Json("No such file or directory"));
  EXPECT_EQ(core_->workspace_ready_ms.load(), 1u);
  EXPECT_EQ(shows(), 1);
  {
    test::ScopedEnv unset("QUARVEL_PERF_OUTPUT", std::nullopt);
    EXPECT_EQ(test::resolved_json(call("mark_ready", Json{{"phase", "content"}})), Json(nullptr))
        << "no file, no error";
  }
}

TEST_F(MarkReady, AfterTheFallbackAReportRevealsNothingMore) {
  // A zero-delay fallback reveals on its own; eventually polls until the count reaches 1.
  ready_fallback(app_, 0ms);
  EXPECT_TRUE(test::eventually([&] { return shows() == 1; }));
  clock_.advance(700ms);
  ASSERT_TRUE(test::resolved_json(call("mark_ready", Json{{"phase", "workspace"}})));
  // Times are still recorded after the fallback has done the reveal.
  EXPECT_EQ(core_->workspace_ready_ms.load(), 701u);
  EXPECT_EQ(shows(), 1);
  // A second fallback must not reveal again once the window is shown.
  ready_fallback(app_, 0ms);
  ASSERT_TRUE(test::resolved_json(call("mark_ready")));  // lets a queued reveal run first
  EXPECT_EQ(shows(), 1);
}

TEST(Readiness, TheFallbackRacingTheFirstReportRevealsExactlyOnce) {
  // A hundred rounds let the fallback thread and the first report meet in different orders;
  // whichever wins, shows and focuses must both end at 1.
  for (int round = 0; round < 100; ++round) {
    test::Shell shell;
    std::jthread fallback([&] { ready_fallback(shell.app, 0ms); });
    ASSERT_TRUE(test::resolved_json(shell.call("mark_ready", Json{{"phase", "window"}})));
    fallback.join();
    ASSERT_TRUE(test::resolved_json(shell.call("mark_ready")));  // after any queued reveal
    ASSERT_EQ(shell.app->main_window().shows(), 1) << "round " << round;
    ASSERT_EQ(shell.app->main_window().focuses(), 1) << "round " << round;
  }
}

TEST(Readiness, TheFallbackHoldsNoApplicationAlive) {
  std::weak_ptr<HeadlessApp> gone;
  {
    auto app = std::make_shared<HeadlessApp>(HeadlessApp::Options{});
    gone = app;
    // The thread gets only a weak pointer and is detached, so leaving the scope must destroy the
    // app at once while the thread still waits out its 20 ms delay.
    std::thread([weak = std::weak_ptr<AppHandle>(app)] { ready_fallback(weak, 20ms); }).detach();
  }
  EXPECT_TRUE(gone.expired()) << "released at once, not after the delay";
}

}  // namespace
}  // namespace quarvel
