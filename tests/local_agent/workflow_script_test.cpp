// The workflow's parent side against the real runner child, and against stand-in runners
// for lines the real one never writes.
#include "local_agent/workflow/workflow_script.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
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

// Expected error texts from the parent side. The tests compare whole strings, so any change of
// wording in the workflow code must be made here too. kScriptInvalid covers every refused script
// form, and kOverTaskLimit covers both the parent's own count and task lists it refuses.
constexpr std::string_view kScriptInvalid = "工作流脚本无效";
constexpr std::string_view kInputTooLarge = "工作流输入过大";
constexpr std::string_view kTimedOut = "工作流计算超时";
constexpr std::string_view kIncomplete = "工作流未完整返回";
constexpr std::string_view kInvalidLine = "工作流响应无效";
constexpr std::string_view kNoTasks = "工作流未返回任务";
constexpr std::string_view kOverTaskLimit = "工作流超出四项委派限额";
constexpr std::string_view kNoReceipt = "子任务没有回执";
constexpr std::string_view kRunStopped = "已停止本轮对话";
constexpr std::string_view kRunTimedOut = "本轮对话已超时";

// Builds the signal from the source's token and a deadline counted from now. The 720 s default
// keeps every test far from the run deadline, so only the limit under test can trip; the deadline
// case passes 4 s instead.
RunSignal open_run(const std::stop_source& source, std::chrono::steady_clock::duration left = 720s) {
  return RunSignal{.cancel = source.get_token(), .deadline = std::chrono::steady_clock::now() + left};
}

// The runner is the quarvel executable itself, started with the workflow flag; live_children_with
// later finds it by that same flag.
WorkflowProgram real_runner() { return {test::quarvel_exe(), {"--quarvel-workflow"}}; }

// One job record of a delegate reply. The output member is left out entirely when null, as for the
// cancelled job in the task-rounds test.
Json job(std::string_view status, const Json& output = nullptr) {
  Json record{{"status", status}};
  if (!output.is_null()) record["output"] = output;
  return record;
}
// Wraps records under "jobs", the shape the parent takes from a delegate; the other shapes are the
// kNoReceipt cases.
Json jobs(std::vector<Json> records) { return Json{{"jobs", Json(std::move(records))}}; }

// Answers each delegation with the next scripted reply and keeps the lines it was given.
class ScriptedDelegate : public WorkflowDelegate {
 public:
  // Replies are consumed front to back, one per delegate_tasks call.
  explicit ScriptedDelegate(std::vector<Result<Json>> replies, std::chrono::milliseconds delay = 0ms)
      : replies_(replies.begin(), replies.end()), delay_(delay) {}

  // The delay is slept before taking the lock, so a slow reply never blocks lines(). The line is
  // recorded before the empty check, so a call past the scripted replies still counts and fails
  // with its own error. The RunSignal is ignored: this delegate never notices the run ending.
  Result<Json> delegate_tasks(const Json& line, const RunSignal&) override {
    if (delay_ > 0ms) std::this_thread::sleep_for(delay_);
    const std::lock_guard lock(mutex_);
    lines_.push_back(line);
    if (replies_.empty()) return fail("no reply left");
    Result<Json> reply = std::move(replies_.front());
    replies_.pop_front();
    return reply;
  }

  // Returns a copy taken under the lock, so a test can read while delegate_tasks may still run on
  // another thread.
  std::vector<Json> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  // Mutable so the const lines() can lock it.
  mutable std::mutex mutex_;
  std::deque<Result<Json>> replies_;
  std::vector<Json> lines_;
  std::chrono::milliseconds delay_;
};

// The default delegate has no replies, so any script that delegates fails. Each call gets a fresh
// stop_source that is never stopped.
Result<Json> run(const Json& arguments, std::shared_ptr<WorkflowDelegate> delegate = nullptr,
                 const WorkflowProgram& program = real_runner()) {
  if (!delegate) delegate = std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{});
  const std::stop_source source;
  return run_workflow_script(arguments, open_run(source), delegate, program);
}

TEST(WorkflowScript, AScriptThatReturnsAtOnceMakesOneResult) {
  const Result<Json> value = run(Json{{"script", "return 42"}});
  ASSERT_TRUE(value.has_value()) << value.error();
  // With no tasks the entries are an empty list and the summary counts 0. write_json output is
  // compared verbatim, keys in sorted order.
  EXPECT_EQ(write_json(*value), R"({"entries":[],"summary":"工作流已完成，共 0 项子任务","value":42})");

  // phase and log both append to entries in call order, and a bare return gives a null value.
  const Result<Json> logged = run(Json{{"script", "phase('读'); log('一'); return"}});
  ASSERT_TRUE(logged.has_value()) << logged.error();
  EXPECT_EQ(write_json(*logged), R"({"entries":["读","一"],"summary":"工作流已完成，共 0 项子任务","value":null})");
}

TEST(WorkflowScript, ArgsReachTheScriptAsTheyAreAndMissingAsNull) {
  struct Case {
    const char* name;
    Json arguments;
    Json value;
  };
  // When args is missing it arrives as null, which typeof reports as "object".
  const std::vector<Case> cases{
      {"missing", Json{{"script", "return [args, typeof args]"}}, Json{nullptr, "object"}},
      {"array", Json{{"script", "return args"}, {"args", Json{1, "书", nullptr}}}, Json{1, "书", nullptr}},
      {"number", Json{{"script", "return args + 1"}, {"args", 41}}, 42},
      {"object", Json{{"script", "return args.k"}, {"args", Json{{"k", "v"}}}}, "v"},
  };
  for (const auto& c : cases) {
    const Result<Json> result = run(c.arguments);
    ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
    EXPECT_EQ(result->at("value"), c.value) << c.name;
  }
}

// Two rounds of two tasks: a job that did not complete answers null, and the summary
// counts every delegated task.
TEST(WorkflowScript, TaskRoundsGoThroughTheDelegate) {
  // The first task's label is given, the second defaults to its prompt, and a phase option is sent
  // as the label. Each await sends the tasks started so far as one delegation, so two awaits make
  // two lines.
  const std::string script =
      "const first = await parallel([() => agent('读第一章', {label: '第一'}), () => agent('读第二章')]);"
      "const second = await Promise.all([agent('总结', {phase: '汇总'}), agent('校对')]);"
      "return [...first, ...second];";
  // One reply per round. Failed and cancelled jobs both answer null, even when the failed one
  // carries output.
  auto delegate = std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{
      jobs({job("completed", "甲"), job("failed", "半截")}),
      jobs({job("completed", "丙"), job("cancelled")}),
  });
  const Result<Json> result = run(Json{{"script", script}}, delegate);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(write_json(*result), R"({"entries":[],"summary":"工作流已完成，共 4 项子任务","value":["甲",null,"丙",null]})");
  EXPECT_THAT(delegate->lines(),
              testing::ElementsAre(
                  Json::parse(R"({"tasks":[{"label":"第一","prompt":"读第一章"},{"label":"读第二章","prompt":"读第二章"}]})"),
                  Json::parse(R"({"tasks":[{"label":"汇总","prompt":"总结"},{"label":"校对","prompt":"校对"}]})")));
}

// The line wait covers only the runner's computing: sub-agents may take as long as the run allows.
TEST(WorkflowScript, ASlowDelegationTripsNoLimit) {
  // The delay is slept inside the delegate, outside the runner's computing, so it must not count
  // against the wait for the runner's next line.
  auto delegate =
      std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{jobs({job("completed", "慢")})}, 4'500ms);
  const Result<Json> result = run(Json{{"script", "return await agent('慢慢来')"}}, delegate);
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("value"), "慢");
}

TEST(WorkflowScript, DelegationFailuresEndTheWorkflow) {
  struct Case {
    const char* name;
    Result<Json> reply;
    std::string error;
  };
  std::vector<Case> cases;
  // A delegate's own error passes through unchanged. Every reply without a jobs array maps to
  // kNoReceipt, whether the key is wrong, the member is an object, or the reply is no object at
  // all.
  cases.push_back({"its own error", fail("子任务正在运行"), "子任务正在运行"});
  cases.push_back({"no jobs", Json{{"job", Json::array()}}, std::string(kNoReceipt)});
  cases.push_back({"jobs not an array", Json{{"jobs", Json::object()}}, std::string(kNoReceipt)});
  cases.push_back({"not an object", Json::array(), std::string(kNoReceipt)});
  for (auto& c : cases) {
    auto delegate = std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{c.reply});
    const Result<Json> result = run(Json{{"script", "return await agent('读')"}}, delegate);
    EXPECT_EQ(test::error_of(result), c.error) << c.name;
  }
  // Fewer answers than tasks: the runner cannot resume.
  auto short_delegate = std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{jobs({})});
  const Result<Json> short_answer = run(Json{{"script", "return await agent('读')"}}, short_delegate);
  EXPECT_EQ(test::error_of(short_answer), "工作流不能继续");
}

TEST(WorkflowScript, TheScriptMustBeANonBlankStringOfAtMost16384Bytes) {
  // The script ends in a line comment, so the padding x's are inert. at_limit is exactly 16,384
  // bytes, and the first refused case adds one byte.
  const std::string head = "return 42//";
  const std::string at_limit = head + std::string(16'384 - head.size(), 'x');
  const Result<Json> accepted = run(Json{{"script", at_limit}});
  ASSERT_TRUE(accepted.has_value()) << accepted.error();
  EXPECT_EQ(accepted->at("value"), 42);

  struct Case {
    const char* name;
    Json arguments;
  };
  // Blank means whitespace only. A wrong type, a missing member or arguments that are no object
  // get the same error as a script that is too long.
  const std::vector<Case> refused{
      {"16,385 bytes", Json{{"script", at_limit + "x"}}},
      {"blank", Json{{"script", " \n\t\r "}}},
      {"empty", Json{{"script", ""}}},
      {"a number", Json{{"script", 42}}},
      {"null", Json{{"script", nullptr}}},
      {"missing", Json{{"args", 1}}},
      {"arguments not an object", Json::array({"return 1"})},
  };
  for (const auto& c : refused) EXPECT_EQ(test::error_of(run(c.arguments)), kScriptInvalid) << c.name;
}

TEST(WorkflowScript, TheInputLineHoldsAtMost163839Bytes) {
  const std::string script = "return args.length";
  // {"args":"<padding>","script":"return args.length"}
  const std::size_t framing = write_json(Json{{"args", ""}, {"script", script}}).size();
  const std::string padding(163'839 - framing, 'a');
  const Result<Json> at_limit = run(Json{{"args", padding}, {"script", script}});
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  EXPECT_EQ(at_limit->at("value"), padding.size());

  EXPECT_EQ(test::error_of(run(Json{{"args", padding + "a"}, {"script", script}})), kInputTooLarge);
}

TEST(WorkflowScript, TheProgramsErrorArrivesCutTo320Characters) {
  // 400 repeats come back as 320. The cut is counted in characters, not bytes: each 错 is three
  // UTF-8 bytes.
  const Result<Json> thrown = run(Json{{"script", "throw '错'.repeat(400)"}});
  std::string expected;
  for (int i = 0; i < 320; ++i) expected += "错";
  EXPECT_EQ(test::error_of(thrown), expected);

  // Five agent calls with no await between them: the runner's own check throws in the script on
  // the fifth, and the thrown Error comes back as text.
  const Result<Json> fifth = run(Json{{"script", "for (let i = 0; i < 5; ++i) agent('读' + i); return 1"}});
  EXPECT_EQ(test::error_of(fifth), "Error: 每个工作流最多委派四项有效任务");
}

// The script can change every global of the API, its task count too: the parent's count
// holds, and no task past the fourth reaches the delegate.
TEST(WorkflowScript, TheParentsCountStopsTasksPastTheFourthWhateverTheScriptChanges) {
  struct Case {
    const char* name;
    std::string script;
    std::size_t delegations;
  };
  // Case one queues six tasks at once and is refused before any delegation. Case two overrides
  // snapshot to always ask for one task and resume to do nothing, then never settles, so four
  // single-task lines pass before the fifth is refused. Case three resets the script's count each
  // round, yet the fifth still stops.
  const std::vector<Case> cases{
      {"six at once after resetting the count",
       "total = -10; const ps = []; for (let i = 0; i < 6; i++) ps.push(agent(\"t\" + i)); await Promise.all(ps); return 1",
       0},
      {"a snapshot that always asks for one more",
       "snapshot = () => JSON.stringify({tasks: [{label: 'l', prompt: 'p'}]}); resume = () => {};"
       " await new Promise(() => {})",
       4},
      {"one at a time, resetting the count", "for (let i = 0; i < 6; i++) { total = 0; await agent('p' + i); }", 4},
  };
  for (const auto& c : cases) {
    // Five replies, one more than allowed, so running out of replies cannot hide the limit error.
    auto delegate = std::make_shared<ScriptedDelegate>(
        std::vector<Result<Json>>(5, jobs({job("completed", "好")})));
    EXPECT_EQ(test::error_of(run(Json{{"script", c.script}}, delegate)), kOverTaskLimit) << c.name;
    EXPECT_EQ(delegate->lines().size(), c.delegations) << c.name;
  }
}

// The run ends during a delegation: the call returns the run's text at once and the runner
// is gone, while the delegate is left to notice by itself.
TEST(WorkflowScript, TheRunEndingDuringADelegationKillsTheRunner) {
  struct Case {
    const char* name;
    bool cancel;  // else the run's deadline passes
    std::string_view error;
  };
  for (const Case& c : {Case{"cancel", true, kRunStopped}, Case{"deadline", false, kRunTimedOut}}) {
    // Signals its entry, then blocks until released, ignoring the RunSignal. The call can
    // therefore only return early if the parent stops waiting on the delegate itself.
    class BlockedDelegate : public WorkflowDelegate {
     public:
      std::promise<void> entered;
      std::promise<void> release;
      // A shared_future taken once from release, set at the end of each iteration so the blocked
      // delegate thread can finish.
      std::shared_future<void> released = release.get_future().share();
      Result<Json> delegate_tasks(const Json&, const RunSignal&) override {
        entered.set_value();
        released.wait();
        return jobs({job("completed", "晚了")});
      }
    };
    auto delegate = std::make_shared<BlockedDelegate>();
    auto entered = delegate->entered.get_future();
    std::stop_source source;
    // Under the deadline case the run has a little time left: enough to start the runner.
    const RunSignal signal = open_run(source, c.cancel ? 720s : 4s);
    // Runs the call on its own thread so the test can act while the call is still inside the
    // delegation.
    auto call = std::async(std::launch::async, [&] {
      return run_workflow_script(Json{{"script", "return await agent('等')"}}, signal, delegate, real_runner());
    });
    // Waiting for entry ensures the runner is started and the script is blocked on the delegation
    // before children are counted or the run is stopped.
    ASSERT_EQ(entered.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(test::live_children_with("--quarvel-workflow").size(), 1u) << c.name;
    // In the deadline case nothing is signalled; the 4 s deadline passes on its own within the 10
    // s wait below.
    if (c.cancel) source.request_stop();
    ASSERT_EQ(call.wait_for(10s), std::future_status::ready) << c.name;
    EXPECT_EQ(test::error_of(call.get()), c.error) << c.name;
    // Once the call has returned, the runner must already be gone.
    EXPECT_TRUE(test::live_children_with("--quarvel-workflow").empty()) << c.name;
    // Released only after the checks, so the delegate was still blocked while the call returned.
    delegate->release.set_value();
  }
}

// With the stop already requested, expecting kRunStopped rather than the program's failure shows
// the run is checked before anything starts.
TEST(WorkflowScript, NothingStartsWhenTheRunHasEnded) {
  std::stop_source source;
  source.request_stop();
  auto delegate = std::make_shared<ScriptedDelegate>(std::vector<Result<Json>>{});
  const Result<Json> result = run_workflow_script(Json{{"script", "return 1"}}, open_run(source), delegate,
                                                  {"/bin/sh", {"-c", "echo started >&2; exit 1"}});
  EXPECT_EQ(test::error_of(result), kRunStopped);
}

// A stand-in runner that reads a line, writes the next prepared output, and so on; then it
// ends, or stays silent when `then_silent`.
WorkflowProgram stand_in_runner(const std::vector<std::string>& outputs, bool then_silent = false) {
  // Each output goes into its own file and is printed after one input line is read. When the input
  // ends early, read fails and the shell exits 0.
  const auto folder = test::make_temp_dir("runner");
  std::string script;
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const auto file = folder / ("out" + std::to_string(i));
    std::ofstream(file, std::ios::binary) << outputs[i];
    script += "read -r line || exit 0; /bin/cat '" + file.string() + "'; ";
  }
  // A runner that answers nothing still reads its input first; one that ended before that
  // would fail the write, a race with the end of its output.
  if (outputs.empty()) script += "read -r line; ";
  // exec sleep keeps the process alive without writing, so the parent's wait for a line must trip.
  if (then_silent) script += "exec /bin/sleep 60";
  return {"/bin/sh", {"-c", script}};
}

// One output line: the JSON text and its line feed.
std::string line(const Json& value) { return write_json(value) + "\n"; }

// A task list of count identical tasks.
Json tasks(int count) {
  Json list = Json::array();
  for (int i = 0; i < count; ++i) list.push_back(Json{{"label", "l"}, {"prompt", "p"}});
  return Json{{"tasks", list}};
}

TEST(WorkflowScript, LinesOurRunnerNeverWritesAreRefused) {
  // {"value":"<padding>"} and its line feed: 163,840 bytes are a line, 163,841 are not.
  const std::size_t framing = write_json(Json{{"value", ""}}).size() + 1;
  const std::string longest = line(Json{{"value", std::string(163'840 - framing, 'v')}});
  const std::string over = line(Json{{"value", std::string(163'841 - framing, 'v')}});
  std::string cut_error;
  for (int i = 0; i < 400; ++i) cut_error += "错";
  std::string expected_cut;
  for (int i = 0; i < 320; ++i) expected_cut += "错";

  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    std::string error;  // empty: succeeds
    std::size_t delegations = 0;
    bool then_silent = false;
  };
  // A fifth task after four is refused after one delegation; an empty list gets the same error as
  // five at once. Output cut off without its line feed, or no output at all, ends as incomplete.
  // An error that is no text is ignored, and the value wins. The UTF-8 case gets the JSON reader's
  // own text.
  const std::vector<Case> cases{
      {"a fifth task", {line(tasks(4)), line(tasks(1))}, std::string(kOverTaskLimit), 1},
      {"five at once", {line(tasks(5))}, std::string(kOverTaskLimit)},
      {"an empty list", {line(tasks(0))}, std::string(kOverTaskLimit)},
      {"tasks not an array", {line(Json{{"tasks", Json::object()}})}, std::string(kNoTasks)},
      {"no tasks member", {line(Json{{"progress", Json::array()}})}, std::string(kNoTasks)},
      {"a line that is no object", {line(Json::array({1}))}, std::string(kNoTasks)},
      {"163,840 bytes", {longest}, ""},
      {"163,841 bytes", {over}, std::string(kIncomplete)},
      {"end of output", {}, std::string(kIncomplete)},
      {"a line cut off", {R"({"value":1})"}, std::string(kIncomplete)},
      {"an empty line", {"\n"}, std::string(kInvalidLine)},
      {"not JSON", {"value 42\n"}, std::string(kInvalidLine)},
      {"not UTF-8", {"\"\xff\"\n"}, "stream did not contain valid UTF-8"},
      {"an error of 400 characters", {line(Json{{"error", cut_error}})}, expected_cut},
      {"an error that is no text", {line(Json{{"error", 1}, {"value", 2}})}, ""},
      {"silence after one exchange", {line(tasks(1))}, std::string(kTimedOut), 1, true},
  };
  for (const auto& c : cases) {
    std::vector<Result<Json>> replies(2, jobs({job("completed", "好")}));
    auto delegate = std::make_shared<ScriptedDelegate>(replies);
    // The shell runner ignores its input, so the script text does not matter here.
    const Result<Json> result = run(Json{{"script", "return 1"}}, delegate, stand_in_runner(c.outputs, c.then_silent));
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      EXPECT_EQ(test::error_of(result), c.error) << c.name;
    }
    EXPECT_EQ(delegate->lines().size(), c.delegations) << c.name;
  }
}

TEST(WorkflowScript, AFinalLineWithoutProgressHasNullEntries) {
  // A final line without entries gives null entries, not an empty list.
  const Result<Json> result = run(Json{{"script", "return 1"}}, nullptr, stand_in_runner({line(Json{{"value", "v"}})}));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(write_json(*result), R"({"entries":null,"summary":"工作流已完成，共 0 项子任务","value":"v"})");
}

// A runner whose engine broke and made a call outside its filter is killed by the filter; the
// parent reports it as any runner that ended without its line.
TEST(WorkflowScript, ARunnerKilledByItsFilterEndedWithoutItsLine) {
  // Skipped in sanitizer builds, where children run unconfined.
  QUARVEL_SKIP_IN_SANITIZER_BUILD(test::kChildrenUnconfined);
  for (const char* call : {"open", "connect", "exec", "fork"}) {
    SCOPED_TRACE(call);
    // The probe attempts the named call. Each call must end the runner before it writes any line,
    // and that is reported as kIncomplete.
    const WorkflowProgram probe{QUARVEL_CONFINEMENT_PROBE_EXE, {"workflow", call}};
    EXPECT_EQ(test::error_of(run(Json{{"script", "return 1"}}, nullptr, probe)), kIncomplete);
  }
}

TEST(WorkflowScript, ARunnerThatCannotStartIsReported) {
  // A path in a fresh temp dir that does not exist, so the runner cannot start.
  const Result<Json> result = run(Json{{"script", "return 1"}}, nullptr, {test::make_temp_dir() / "missing", {}});
  EXPECT_EQ(test::error_of(result), "无法启动工作流计算器");
}

}  // namespace
}  // namespace quarvel
