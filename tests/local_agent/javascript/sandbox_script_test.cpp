// run_javascript's parent side against the real sandbox child and a few stand-in children.
#include "local_agent/javascript/sandbox_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/error_of.hpp"
#include "support/eventually.hpp"
#include "support/process_runner.hpp"
#include "support/sanitizer_build.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// The cancel token comes from the caller's source, and the deadline is 720 s away, so in the tests
// that use this only a cancel or the sandbox's own limits can end a run.
RunSignal open_run(const std::stop_source& source) {
  return RunSignal{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + 720s};
}

// The real child is the test build of the program, started with the flag that makes it evaluate
// the script it reads.
SandboxProgram real_child() { return {test::quarvel_exe(), {"--quarvel-evaluate-js"}}; }

SandboxProgram shell_child(std::string script) { return {"/bin/sh", {"-c", std::move(script)}}; }

// The stop source here is never stopped, so a run ends only by the child's answer or a limit. The
// real child is the default.
Result<Json> run(const Json& arguments, const SandboxProgram& program = real_child()) {
  const std::stop_source source;
  return run_sandbox_script(arguments, open_run(source), program);
}

using test::live_children_with;

TEST(SandboxScript, TheChildAnswersValuesAndErrors) {
  // The keys come back sorted: {b: 1, a: null} is written as {"a":null,"b":1}.
  const Result<Json> value = run(Json{{"code", "[1 + 2, '书', {b: 1, a: null}]"}});
  ASSERT_TRUE(value.has_value()) << value.error();
  EXPECT_EQ(value->dump(), R"({"value":[3,"书",{"a":null,"b":1}]})");

  const Result<Json> thrown = run(Json{{"code", "throw new Error('坏了')"}});
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(test::error_of(thrown), "坏了");

  const Result<Json> syntax = run(Json{{"code", "let = ;"}});
  ASSERT_FALSE(syntax.has_value());
  EXPECT_FALSE(test::error_of(syntax).empty());
}

TEST(SandboxScript, CodeMustBeAStringOfAtMost16384Bytes) {
  // 16,384 bytes: a comment padded after an expression.
  const std::string head = "40 + 2//";
  // The head is 8 bytes, so 16,376 'x' bytes make exactly 16,384. The comment marker keeps the
  // padding out of the expression, and the value is 42.
  const std::string at_limit = head + std::string(16'384 - head.size(), 'x');
  const Result<Json> sent = run(Json{{"code", at_limit}});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  EXPECT_EQ(sent->dump(), R"({"value":42})");

  // Refused without starting anything: a stand-in child that cannot be started proves it.
  const SandboxProgram missing{"/nonexistent/quarvel", {}};
  // Each of these arguments is refused: one byte over the limit, a number, no code key, a wrong
  // key, an array and a bare string. Had any of them reached the start of the missing program, the
  // error would be the start failure instead.
  for (const Json& arguments : {Json{{"code", at_limit + "x"}}, Json{{"code", 5}}, Json::object(),
                                Json{{"script", "1"}}, Json::array({"1"}), Json("1")}) {
    const Result<Json> refused = run(arguments, missing);
    ASSERT_FALSE(refused.has_value()) << arguments.dump().substr(0, 40);
    EXPECT_EQ(test::error_of(refused), "代码参数无效");
  }
  // Empty code passes the parent's check and reaches the start of the missing program, which
  // fails.
  const Result<Json> not_started = run(Json{{"code", ""}}, missing);
  ASSERT_FALSE(not_started.has_value());
  EXPECT_EQ(test::error_of(not_started), "无法启动代码沙箱");
}

TEST(SandboxScript, HostileScriptsEndInTime) {
  struct Case {
    const char* code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"while (true) {}", "代码执行超时"},
      // Backtracking cannot be interrupted inside the child: at worst the parent's 4 s end it.
      {"/(a+)+$/.test('a'.repeat(40) + 'b')", "代码执行超时"},
  };
  for (const Case& c : cases) {
    const Result<Json> outcome = run(Json{{"code", c.code}});
    ASSERT_FALSE(outcome.has_value()) << c.code;
    EXPECT_EQ(test::error_of(outcome), c.error) << c.code;
  }
  // The child's memory limit ends it, and its answer comes through unchanged. On a machine
  // loaded many times over, the child's own evaluation deadline can come first; both are
  // the child's limits, and the memory limit itself is proven by the child's own tests.
  const Result<Json> bomb = run(Json{{"code", "const a = []; for (;;) a.push(new ArrayBuffer(1 << 23));"}});
  ASSERT_FALSE(bomb.has_value());
  EXPECT_THAT(test::error_of(bomb), testing::AnyOf("out of memory", "代码执行超时"));
}

TEST(SandboxScript, TheChildSeesNoEnvironment) {
  // What the shell was started with, before it set anything of its own.
  const Result<Json> outcome =
      run(Json{{"code", ""}}, shell_child("cat >/dev/null; printf '{\"value\":\"%s\"}' \"$(tr '\\0' ' ' </proc/$$/environ)\""));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"({"value":""})");
}

TEST(SandboxScript, StandInChildrenAtTheLimits) {
  // The output is {"value":" (10 bytes), then the x's, then "} (2 bytes), with no newline. So the
  // count passed to head is the total minus 12.
  const std::string filler = "cat >/dev/null; printf '{\"value\":\"'; head -c %d /dev/zero | tr '\\0' x; printf '\"}'";
  const auto answer_of = [&](int total) {
    char script[256];
    // For a total of 24,576, the snprintf call puts 24,564 into the %d.
    std::snprintf(script, sizeof script, filler.c_str(), total - 12);
    return shell_child(script);
  };
  // 24,576 bytes is accepted. A 24,577-byte answer, used for the empty-script case below, is
  // refused.
  const Result<Json> at_limit = run(Json{{"code", "1"}}, answer_of(24'576));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->at("value").get<std::string>().size(), 24'576U - 12);

  struct Case {
    std::string script;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"", "代码沙箱超过限制或异常退出"},
      {"cat >/dev/null; echo '{\"value\":1}'; exit 3", "代码沙箱超过限制或异常退出"},
      {"cat >/dev/null; echo 'not json'", "沙箱返回无效结果"},
      {"cat >/dev/null", "沙箱返回无效结果"},
      {"cat >/dev/null; echo '{\"error\":\"子进程的原话\"}'", "子进程的原话"},
      // Never exits: the 4 s limit, with its output still open or after closing it.
      {"exec sleep 100", "代码执行超时"},
      {"cat >/dev/null; echo '{\"value\":1}'; exec >&-; exec sleep 100", "代码执行超时"},
  };
  for (const Case& c : cases) {
    // An empty script stands for the answer one byte over the limit.
    const Result<Json> outcome = run(Json{{"code", "1"}}, c.script.empty() ? answer_of(24'577) : shell_child(c.script));
    ASSERT_FALSE(outcome.has_value()) << c.script;
    EXPECT_EQ(test::error_of(outcome), c.error) << c.script;
  }

  // An error that is not a string, with spaces around the JSON, comes back as a successful value
  // and is not taken as the child's error.
  const Result<Json> numeric_error = run(Json{{"code", "1"}}, shell_child("cat >/dev/null; echo ' {\"error\":7} '"));
  ASSERT_TRUE(numeric_error.has_value()) << numeric_error.error();
  EXPECT_EQ(numeric_error->dump(), R"({"error":7})");
  // A JSON answer that is not an object is also passed through as the value.
  const Result<Json> not_object = run(Json{{"code", "1"}}, shell_child("cat >/dev/null; echo '[1]'"));
  ASSERT_TRUE(not_object.has_value()) << not_object.error();
  EXPECT_EQ(not_object->dump(), "[1]");
}

// A child whose engine broke and made a call outside its filter is killed by the filter; the
// parent reports it as any child that ended abnormally.
TEST(SandboxScript, AChildKilledByItsFilterEndedAbnormally) {
  // In sanitizer builds the children run without their filter, so a forbidden call would not be
  // killed.
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  for (const char* call : {"open", "connect", "exec", "fork"}) {
    SCOPED_TRACE(call);
    // The probe executable attempts the named call in place of evaluating the script.
    const SandboxProgram probe{QUARVEL_CONFINEMENT_PROBE_EXE, {"javascript", call}};
    EXPECT_EQ(test::error_of(run(Json{{"code", "1+1"}}, probe)), "代码沙箱超过限制或异常退出");
  }
}

TEST(SandboxScript, ACancelKillsTheChildAtOnce) {
  std::stop_source source;
  const RunSignal signal = open_run(source);
  const SandboxProgram endless{"/bin/sh", {"-c", "exec sleep 100", "sandbox-cancel-marker"}};
  // The stop is requested only once a sleep process is seen, so the cancel lands while the child
  // is running rather than before it starts.
  std::thread canceller([&] {
    test::eventually([] { return !live_children_with("sleep").empty(); });
    source.request_stop();
  });
  const Result<Json> outcome = run_sandbox_script(Json{{"code", "1"}}, signal, endless);
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(test::error_of(outcome), "已停止本轮对话");
  // The child must be gone once the run returns, not merely left behind.
  EXPECT_TRUE(live_children_with("sleep").empty());
}

TEST(SandboxScript, ACancelKillsTheRealChildMidScript) {
  std::stop_source source;
  const RunSignal signal = open_run(source);
  std::thread canceller([&] {
    // The real child is found by its evaluation flag on the command line.
    test::eventually([] { return !live_children_with("--quarvel-evaluate-js").empty(); });
    source.request_stop();
  });
  const Result<Json> outcome = run_sandbox_script(Json{{"code", "for (;;) {}"}}, signal, real_child());
  canceller.join();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(test::error_of(outcome), "已停止本轮对话");
  EXPECT_TRUE(live_children_with("--quarvel-evaluate-js").empty());
}

TEST(SandboxScript, ACancelledOrLateRunStartsNothing) {
  const SandboxProgram missing{"/nonexistent/quarvel", {}};
  std::stop_source source;
  // Stopped before the call, the run gives the stop text rather than the start failure, so nothing
  // was launched.
  source.request_stop();
  const Result<Json> stopped = run_sandbox_script(Json{{"code", "1"}}, open_run(source), missing);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(test::error_of(stopped), "已停止本轮对话");

  const std::stop_source live;
  // A deadline already past gives the run-timeout text, again without starting the child.
  const RunSignal late{.cancel = live.get_token(), .deadline = std::chrono::steady_clock::now() - 1s};
  const Result<Json> timed_out = run_sandbox_script(Json{{"code", "1"}}, late, missing);
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(test::error_of(timed_out), "本轮对话已超时");
}

TEST(SandboxScript, TheRunDeadlineEndsAChildThatRunsOn) {
  const std::stop_source source;
  // At 300 ms the run deadline is far shorter than the 4 s child limit, so the run's own timeout
  // text is expected rather than the script timeout.
  const RunSignal signal{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + 300ms};
  const Result<Json> outcome = run_sandbox_script(Json{{"code", "1"}}, signal, shell_child("exec sleep 100"));
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(test::error_of(outcome), "本轮对话已超时");
  // The deadline also kills the child rather than leaving it to sleep on.
  EXPECT_TRUE(live_children_with("sleep").empty());
}

}  // namespace
}  // namespace quarvel
