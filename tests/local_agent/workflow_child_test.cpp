// The workflow runner child, run as the real executable over its line protocol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using test::ProcessResult;
using namespace std::chrono_literals;

// The parent's first line carries the script and, optionally, args; write_json sorts the keys, so
// "args" comes first.
std::string first_line(const std::string& script) { return write_json(Json{{"script", script}}); }
std::string first_line(const std::string& script, const Json& args) {
  return write_json(Json{{"args", args}, {"script", script}});
}

// Starts the executable with --quarvel-workflow and gives it the whole input on stdin.
ProcessResult run_raw(const std::string& input) {
  return test::run_process(test::quarvel_exe(), {"--quarvel-workflow"}, input);
}

// Timed from the end of the input, so that a slow start-up does not count.
ProcessResult run_timed(const std::string& input) {
  test::ProcessOptions options;
  // The harness's clock starts once the input has been written, so elapsed measures the runner's
  // own work.
  options.time_from_input = true;
  return test::run_process(test::quarvel_exe(), {"--quarvel-workflow"}, input, options);
}

// The lines the runner wrote (without line feeds), given all parent lines up front;
// fails the test unless the child kept to its protocol.
std::vector<std::string> output_lines_of_raw(const std::string& input) {
  // Checks the protocol: not timed out, exit 0, nothing on stderr, and output ending in a line
  // feed.
  auto run = run_raw(input);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_TRUE(!run.out.empty() && run.out.back() == '\n') << run.out;
  std::vector<std::string> lines;
  // Splits on line feeds. A tail without a feed is dropped here, but the check above has already
  // failed in that case.
  for (std::size_t start = 0; start < run.out.size();) {
    const auto feed = run.out.find('\n', start);
    if (feed == std::string::npos) break;
    lines.push_back(run.out.substr(start, feed - start));
    start = feed + 1;
  }
  return lines;
}

// Joins the parent lines, each ending in a line feed, and runs the child once with all of them.
std::vector<std::string> output_lines(const std::vector<std::string>& input_lines) {
  std::string input;
  for (const auto& line : input_lines) input += line + "\n";
  return output_lines_of_raw(input);
}

// Returns an empty string when the runner wrote nothing.
std::string last_line(const std::vector<std::string>& input_lines) {
  auto lines = output_lines(input_lines);
  return lines.empty() ? std::string() : lines.back();
}

// A runner-level failure has only "error", with no progress.
std::string failure(std::string_view text) { return write_json(Json{{"error", std::string(text)}}); }
// A finished body gives {"progress":[...],"value":...}; for example, result(1) is
// {"progress":[],"value":1}.
std::string result(const Json& value, const Json& progress = Json::array()) {
  return write_json(Json{{"progress", progress}, {"value", value}});
}
// An exception from the body keeps the progress recorded before it.
std::string thrown(const std::string& error, const Json& progress = Json::array()) {
  return write_json(Json{{"error", error}, {"progress", progress}});
}

struct Case {
  std::vector<std::string> input;
  std::vector<std::string> output;
};

// Each failure is labelled with at most 160 characters of the first input line.
void expect_runs(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(output_lines(c.input), c.output) << "first line: " << c.input.front().substr(0, 160);
  }
}

// A body that starts no awaited task writes one result line and reads nothing more. Absent args
// arrive as null, a string arg stays a string, object keys come out sorted, and a function value
// leaves "value" out entirely.
TEST(WorkflowChild, ABodyThatNeedsNoTaskEndsInStepZero) {
  expect_runs({
      {{first_line("return 1")}, {result(1)}},
      {{first_line("return args.n", {{"n", 5}})}, {result(5)}},
      {{first_line("return args")}, {result(nullptr)}},
      {{first_line("return [typeof args, args]", "text")}, {result({"string", "text"})}},
      {{first_line("let x = 1")}, {result(nullptr)}},
      {{first_line("return 1 // the body may end with a comment")}, {result(1)}},
      {{first_line("return {b: 1, a: [{d: 1, c: '中文'}]}")}, {R"({"progress":[],"value":{"a":[{"c":"中文","d":1}],"b":1}})"}},
      // The outcome's JSON leaves a function out.
      {{first_line("return () => 1")}, {R"({"progress":[]})"}},
      // A task nobody waits for is dropped when the body finishes first.
      {{first_line("agent('never awaited'); return 'early'")}, {result("early")}},
      // Further lines from the parent are never read.
      {{first_line("return 2"), "not even JSON"}, {result(2)}},
  });
}

// Error objects become "Name: message", and other thrown values their text. Error text is cut to
// 320 characters: 'x' repeated 400 gives "Error: " plus 313 x. With 312 x and an emoji, the
// emoji's two UTF-16 units would reach 321, so the whole pair is dropped and 319 remain.
TEST(WorkflowChild, ErrorsOfTheBodyBecomeTheResultLinesError) {
  expect_runs({
      {{first_line("throw new Error('boom')")}, {thrown("Error: boom")}},
      {{first_line("throw 'plain'")}, {thrown("plain")}},
      {{first_line("await null; throw new TypeError('late')")}, {thrown("TypeError: late")}},
      {{first_line("log('before'); null.x")}, {thrown("TypeError: cannot read property 'x' of null", {"before"})}},
      {{first_line("throw new Error('x'.repeat(400))")}, {thrown("Error: " + std::string(313, 'x'))}},
      // The cut keeps surrogate pairs whole, or the line would not be JSON any more.
      {{first_line("throw new Error('x'.repeat(312) + '😀')")}, {thrown("Error: " + std::string(312, 'x'))}},
  });
}

// Progress keeps at most 32 notes, so 40 logs leave 32 with notes.length 32. Log text is cut to
// 240 characters and a phase to 100, dropping a whole surrogate pair that would cross the limit:
// 99 x plus an emoji leaves 99. Non-string log arguments are turned into text.
TEST(WorkflowChild, PhasesAndLogsBecomeTheProgress) {
  std::vector<std::string> many;
  for (int i = 0; i < 32; ++i) many.push_back("n" + std::to_string(i));
  expect_runs({
      {{first_line("phase('收集'); log('第一条'); return 2")}, {result(2, {"收集", "第一条"})}},
      {{first_line("for (let i = 0; i < 40; i++) log('n' + i); return notes.length")}, {result(32, many)}},
      {{first_line("log('x'.repeat(300)); phase('y'.repeat(150)); return phaseName.length")},
       {result(100, {std::string(240, 'x'), std::string(100, 'y')})}},
      {{first_line("log({toString() { return 'obj'; }}); log(7); return 0")}, {result(0, {"obj", "7"})}},
      {{first_line("phase('x'.repeat(99) + '😀'); log('y'.repeat(239) + '😀'); return phaseName.length")},
       {result(99, {std::string(99, 'x'), std::string(239, 'y')})}},
  });
}

TEST(WorkflowChild, ParallelAndPipelineCollectResultsInOrder) {
  expect_runs({
      {{first_line("let sync = true;"
                   "const p = parallel([() => sync, () => { throw 1; }, async () => { throw 2; }, () => 'ok']);"
                   "sync = false; return await p")},
       {result({false, nullptr, nullptr, "ok"})}},
      {{first_line("return await pipeline([1, 2, 3], v => v * 10, async (v, item, i) => v + item + i,"
                   " v => { if (v > 30) throw v; return v; })")},
       {result({11, 23, nullptr})}},
      {{first_line("return await parallel([() => agent('a'), () => agent('b'), () => 3])"), R"(["A","B"])"},
       {R"({"tasks":[{"label":"a","prompt":"a"},{"label":"b","prompt":"b"}]})", result({"A", "B", 3})}},
  });
}

// Each step writes one line with every task asked since the last answer, and the answer line is an
// array giving their results by position. Sequential awaits therefore produce one task line per
// step.
TEST(WorkflowChild, TasksAreHandedOutStepByStep) {
  expect_runs({
      {{first_line("const [a, b] = await Promise.all([agent('p1'), agent('p2')]); return [b, a]"), R"(["one",{"k":2}])"},
       {R"({"tasks":[{"label":"p1","prompt":"p1"},{"label":"p2","prompt":"p2"}]})",
        R"({"progress":[],"value":[{"k":2},"one"]})"}},
      {{first_line("const a = await agent('first'); const b = await agent('second ' + a); return [a, b]"),
        R"(["one"])", R"(["two"])"},
       {R"({"tasks":[{"label":"first","prompt":"first"}]})",
        R"({"tasks":[{"label":"second one","prompt":"second one"}]})", result({"one", "two"})}},
      // Four tasks one after the other: five steps, the last one writes the result.
      {{first_line("let got = []; for (let i = 0; i < 4; i++) got.push(await agent('t' + i)); return got"),
        "[0]", "[1]", "[2]", "[3]"},
       {R"({"tasks":[{"label":"t0","prompt":"t0"}]})", R"({"tasks":[{"label":"t1","prompt":"t1"}]})",
        R"({"tasks":[{"label":"t2","prompt":"t2"}]})", R"({"tasks":[{"label":"t3","prompt":"t3"}]})",
        result({0, 1, 2, 3})}},
  });
}

TEST(WorkflowChild, TaskLabelsFallBackToPhaseTitleAndPrompt) {
  const std::string long_prompt(150, 'x');
  // A label comes from the label option, else the phase option, else the current phase title, else
  // the prompt cut to 100 characters. The comma expression sets the phase "Title" just before the
  // third call, so "Title" also appears in the progress.
  auto lines = output_lines({first_line("return await Promise.all([agent('x'.repeat(150)), agent('p1', {phase: 'ph'}),"
                                        " (phase('Title'), agent('p2')), agent('p3', {label: 'L', phase: 'no'})])"),
                             "[1,2,3,4]"});
  Json tasks = Json::array({{{"label", std::string(100, 'x')}, {"prompt", long_prompt}},
                            {{"label", "ph"}, {"prompt", "p1"}},
                            {{"label", "Title"}, {"prompt", "p2"}},
                            {{"label", "L"}, {"prompt", "p3"}}});
  EXPECT_EQ(lines, (std::vector<std::string>{write_json(Json{{"tasks", tasks}}), result({1, 2, 3, 4}, {"Title"})}));
}

// At most four tasks are accepted per run. Blank or non-string prompts and prompts over 8,000
// characters are refused with the same too_many text, while exactly 8,000 is accepted and counted
// in total.
TEST(WorkflowChild, AgentRefusesAFifthTaskBadPromptsAndUnknownOptions) {
  const std::string too_many = "Error: 每个工作流最多委派四项有效任务";
  expect_runs({
      {{first_line("for (let i = 0; i < 5; i++) agent('p' + i)")}, {thrown(too_many)}},
      {{first_line("agent('   ')")}, {thrown(too_many)}},
      {{first_line("agent(42)")}, {thrown(too_many)}},
      {{first_line("agent('x'.repeat(8001))")}, {thrown(too_many)}},
      {{first_line("agent('x'.repeat(8000)); return total")}, {result(1)}},
      // Refused prompts do not count.
      {{first_line("for (const p of ['', ' \\n', 1, null]) { try { agent(p); } catch (e) {} } return total")},
       {result(0)}},
      {{first_line("agent('a', {x: 1})")}, {thrown("Error: 子任务选项仅支持 label 和 phase")}},
      // ... but a refused option does.
      {{first_line("try { agent('a', {x: 1}); } catch (e) {} agent('b'); agent('c'); agent('d'); agent('e')")},
       {thrown(too_many)}},
  });
}

TEST(WorkflowChild, AnswersAreDataNeverCode) {
  // Strings that look like code, line and paragraph separators, and a negative fraction must come
  // back unchanged. Only the first four members are sent, one per task.
  const Json answer = Json::array({"\"); for (;;) {} (\"", "\u2028\u2029", "</script>\n\t\\", -0.5, Json::object()});
  auto lines = output_lines({first_line("return await Promise.all([agent('a'), agent('b'), agent('c'), agent('d')])"),
                             write_json(Json::array({answer[0], answer[1], answer[2], answer[3]}))});
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], result(Json::array({answer[0], answer[1], answer[2], answer[3]})));
}

TEST(WorkflowChild, WrongAnswersCannotContinueTheRun) {
  const std::string one_task = first_line("return await agent('t')");
  const std::string task_line = R"({"tasks":[{"label":"t","prompt":"t"}]})";
  // For one task, the answer must be an array of exactly one element. Two elements, none, an
  // array-like object, a string, null and a number are all refused.
  for (const std::string answer : {"[1,2]", "[]", R"({"0":1,"length":1})", R"("x")", "null", "1"}) {
    EXPECT_EQ(output_lines({one_task, answer}), (std::vector<std::string>{task_line, failure("工作流不能继续")}))
        << answer;
  }
  // A parent that goes away leaves the runner with the end of its input.
  EXPECT_EQ(output_lines({one_task}), (std::vector<std::string>{task_line, failure("工作流数据超出范围")}));
  // A body that breaks resume cannot go on either.
  EXPECT_EQ(last_line({first_line("resume = () => { throw 1; }; return await agent('t')"), "[1]"}),
            failure("工作流不能继续"));
}

// A body that never settles, or whose outcome or replaced snapshot function yields no valid JSON
// text (a BigInt, a number, a lone surrogate), ends with no_snapshot. A syntax error, a script
// that breaks out of its wrapper, or a NUL byte gives the syntax-or-timeout text.
TEST(WorkflowChild, RunsThatCannotFinishFail) {
  const std::string no_snapshot = failure("工作流无法完成或返回无效数据");
  expect_runs({
      {{first_line("await new Promise(() => {})")}, {no_snapshot}},
      {{first_line("return 10n")}, {no_snapshot}},
      {{first_line("return {n: 1n}")}, {no_snapshot}},
      {{first_line("snapshot = () => 42; await new Promise(() => {})")}, {no_snapshot}},
      {{first_line("snapshot = () => '\\ud800'; await new Promise(() => {})")}, {no_snapshot}},
      {{first_line("return 1 +")}, {failure("工作流脚本语法错误或执行超时")}},
      // Closing the wrapper early leaves the closing part without its promise.
      {{first_line("})(); (() => {")}, {failure("工作流脚本语法错误或执行超时")}},
      {{first_line(std::string("return 1;\0", 10))}, {failure("工作流脚本语法错误或执行超时")}},
  });
}

// The API's count lives in globals the body can change: the runner hands on every task
// line as the snapshot wrote it, and the parent, which counts the tasks, decides.
TEST(WorkflowChild, TaskLinesGoToTheParentAsTheSnapshotWroteThem) {
  // No answer line is sent in these cases, so each run ends at the end of its input with this
  // text.
  const std::string no_answer = failure("工作流数据超出范围");
  // Keeps the body from finishing, so the task line is all the runner can write.
  const std::string wait = " await new Promise(() => {})";
  const auto one_task = [](const Json& task) { return write_json(Json{{"tasks", Json::array({task})}}); };
  // Six tasks, which the API would refuse after four, yet they go out in one line once the body
  // has reset total.
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back(Json{{"label", "t" + std::to_string(i)}, {"prompt", "t" + std::to_string(i)}});
  Json fifty = Json::array();
  // Fifty tasks pushed straight onto the pending list, never passing agent's checks.
  for (int i = 0; i < 50; ++i) fifty.push_back(Json{{"label", "l"}, {"prompt", "p" + std::to_string(i)}});
  expect_runs({
      // More than four tasks in one line, by resetting the count or by pushing.
      {{first_line("total = -10; const ps = []; for (let i = 0; i < 6; i++) ps.push(agent('t' + i));"
                   " await Promise.all(ps); return 1")},
       {write_json(Json{{"tasks", six}}), no_answer}},
      {{first_line("for (let i = 0; i < 50; i++) pending.push({prompt: 'p' + i, label: 'l'});" + wait)},
       {write_json(Json{{"tasks", fifty}}), no_answer}},
      // Tasks the API would never have taken.
      {{first_line("pending.push({prompt: 'x'.repeat(8001), label: 'l'});" + wait)},
       {one_task({{"label", "l"}, {"prompt", std::string(8001, 'x')}}), no_answer}},
      {{first_line("pending.push({prompt: 42, label: {a: 1}, extra: 1});" + wait)},
       {one_task({{"extra", 1}, {"label", {{"a", 1}}}, {"prompt", 42}}), no_answer}},
      // Lines of any other shape.
      {{first_line("snapshot = () => '{\"tasks\":[]}';" + wait)}, {R"({"tasks":[]})", no_answer}},
      {{first_line("snapshot = () => JSON.stringify({tasks: 'x', more: 1});" + wait)},
       {R"({"more":1,"tasks":"x"})", no_answer}},
  });

  // A body that asks for one more task at every step, by resetting the count or with a
  // snapshot that always asks: every step's line goes out, until the runner's own limit of
  // five steps ends the run.
  const auto asked = [](const std::string& prompt) {
    // The single-task line the parent sees for `prompt`, with the prompt also used as its label.
    return write_json(Json{{"tasks", Json::array({{{"label", prompt}, {"prompt", prompt}}})}});
  };
  const std::string too_many_steps = failure("工作流步骤过多");
  // Both bodies keep asking. The runner writes five task lines, then stops with too_many_steps, so
  // the first body's sixth agent call is never asked.
  const std::vector<Case> endless{
      {{first_line("for (let i = 0; i < 6; i++) { total = 0; await agent('p' + i); }")},
       {asked("p0"), asked("p1"), asked("p2"), asked("p3"), asked("p4"), too_many_steps}},
      {{first_line("snapshot = () => JSON.stringify({tasks: [{label: 'p', prompt: 'p'}]}); resume = () => {};" + wait)},
       {asked("p"), asked("p"), asked("p"), asked("p"), asked("p"), too_many_steps}},
  };
  for (Case c : endless) {
    // Five answers, one per step, each a one-element array.
    for (int i = 0; i < 5; ++i) c.input.push_back("[" + std::to_string(i) + "]");
    EXPECT_EQ(output_lines(c.input), c.output) << c.input.front();
  }
}

// JSON is read as data. "__proto__" stays an own key, leaves the prototype alone and adds no
// "polluted" property, in args and in answers alike.
TEST(WorkflowChild, ArgsAndAnswersAreReadAsJsonData) {
  const Json polluting = *parse_json(R"({"__proto__":{"polluted":true}})");
  expect_runs({
      // A "__proto__" key stays an own key; it never becomes the prototype.
      {{first_line("return [Object.keys(args), args.polluted ?? null, Object.getPrototypeOf(args) === Object.prototype]",
                   polluting)},
       {result(Json::array({Json::array({"__proto__"}), nullptr, true}))}},
      {{first_line("const a = await agent('t'); return [Object.keys(a), a.polluted ?? null]"),
        R"([{"__proto__":{"polluted":true}}])"},
       {R"({"tasks":[{"label":"t","prompt":"t"}]})", result(Json::array({Json::array({"__proto__"}), nullptr}))}},
      {{first_line("return [args, args.length]", "a\u2028b\u2029c\"); throw 1; (\"\\")},
       {result(Json::array({"a\u2028b\u2029c\"); throw 1; (\"\\", 21}))}},
  });
}

// Native work that the engine cannot interrupt is still ended by the step's deadline; elapsed of
// at least 950ms shows the limit and not a quick error ended it. The reported text depends on
// where the work ran: in step zero, after an await, in resume, or in toJSON while the outcome is
// written.
TEST(WorkflowChild, NativeWorkStopsAtTheDeadlineOfItsPhase) {
  // A nested quantifier against forty a's and a b: the well-known case of exponential
  // backtracking.
  const std::string backtrack = "/(a+)+$/.test('a'.repeat(40) + 'b')";
  struct Timed {
    std::vector<std::string> input;
    std::string last;
  };
  const std::vector<Timed> cases = {
      {{first_line("return " + backtrack)}, failure("工作流脚本语法错误或执行超时")},
      {{first_line("await null; return " + backtrack)}, failure("工作流计算超时")},
      {{first_line("await null; return Array.prototype.lastIndexOf.call({length: 2 ** 53 - 1}, 1)")},
       failure("工作流计算超时")},
      {{first_line("return await parallel([() => " + backtrack + "])")}, failure("工作流计算超时")},
      {{first_line("resume = () => " + backtrack + "; await agent('t')"), "[1]"}, failure("工作流不能继续")},
      {{first_line("return {toJSON() { return " + backtrack + "; }}")}, failure("工作流无法完成或返回无效数据")},
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& line : c.input) input += line + "\n";
    auto run = run_timed(input);
    // The harness's own limit must not be reached; the runner itself must end the run.
    ASSERT_FALSE(run.timed_out) << c.input.front();
    EXPECT_EQ(run.exit_code, 0) << c.input.front();
    EXPECT_EQ(run.err, "") << c.input.front();
    EXPECT_TRUE(run.out.ends_with(c.last + "\n")) << c.input.front() << "\n" << run.out;
    EXPECT_GE(run.elapsed, 950ms) << c.input.front();
  }
}

TEST(WorkflowChild, DeepValuesNeverEndTheRunnerWithASignal) {
  // Builds an array nested 30,000 deep.
  const std::string deep = "let a = []; for (let i = 0; i < 30000; i++) a = [a]; ";
  // Serialising it raises a catchable "stack overflow" error instead of ending the process.
  // Returning it fails as invalid data.
  expect_runs({
      {{first_line(deep + "try { JSON.stringify(a); } catch (e) {} return 'survived'")}, {result("survived")}},
      {{first_line(deep + "try { JSON.stringify(a); } catch (e) { return e.message; }")}, {result("stack overflow")}},
      {{first_line(deep + "return a")}, {failure("工作流无法完成或返回无效数据")}},
      {{first_line(deep + "await null; return {a}")}, {failure("工作流无法完成或返回无效数据")}},
  });
}

TEST(WorkflowChild, OutputLinesStayBelow163840Bytes) {
  // The snapshot text is {"value":"…","progress":[]}: 26 bytes around the string.
  const std::vector<std::string> fits = output_lines({first_line("return 'x'.repeat(163813)")});
  ASSERT_EQ(fits.size(), 1u);
  EXPECT_EQ(fits[0].size() + 1, 163'840u);
  EXPECT_TRUE(fits[0] == result(std::string(163'813, 'x')));  // too long to print
  EXPECT_EQ(last_line({first_line("return 'x'.repeat(163814)")}), failure("工作流输出过大"));
  // What our reader refuses fails the run with its own message.
  const auto nested = [](int depth) {
    return first_line("let a = 1; for (let i = 0; i < " + std::to_string(depth) + "; i++) a = [a]; return a.length");
  };
  // 126 wraps make a value the reader still takes, while returning 128 wraps makes the outcome too
  // deep for it.
  EXPECT_EQ(last_line({nested(126)}), result(1));
  EXPECT_EQ(last_line({first_line("let a = 1; for (let i = 0; i < 128; i++) a = [a]; return a")}),
            failure("JSON nests arrays and objects too deeply"));
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Pads the line so it is exactly bytes_with_feed bytes with its line feed. Spaces need no
// escaping, so n spaces add n bytes, and n is bytes_with_feed - 1 - bare.size(). bytes_with_feed
// must be larger than bare.size() + 1.
std::string padded_first_line(std::size_t bytes_with_feed) {
  const std::string bare = write_json(Json{{"pad", ""}, {"script", "return 'read'"}});
  return write_json(Json{{"pad", std::string(bytes_with_feed - 1 - bare.size(), ' ')}, {"script", "return 'read'"}});
}

TEST(WorkflowChild, ParentLinesMustBeWholeJsonWithin163840Bytes) {
  const std::string out_of_range = failure("工作流数据超出范围");
  const std::string invalid = failure("工作流数据无效");
  // Empty input, a first line without a feed, and 400,000 bytes with no feed all end with
  // out_of_range.
  EXPECT_EQ(output_lines_of_raw(""), std::vector<std::string>{out_of_range});
  EXPECT_EQ(output_lines_of_raw(first_line("return 1")), std::vector<std::string>{out_of_range});  // no line feed
  // 163,840 bytes including the feed are read, and one byte more is refused.
  EXPECT_EQ(output_lines_of_raw(padded_first_line(163'840) + "\n"), std::vector<std::string>{result("read")});
  EXPECT_EQ(output_lines_of_raw(padded_first_line(163'841) + "\n"), std::vector<std::string>{out_of_range});
  EXPECT_EQ(output_lines_of_raw(std::string(400'000, ' ')), std::vector<std::string>{out_of_range});
  // Text that is not JSON, an empty line, two values on one line, and a line that is not UTF-8 are
  // all invalid.
  for (const std::string line : {"not json", "", "{\"script\":\"return 1\"} {}", "{\"script\":\"\xff\"}"}) {
    EXPECT_EQ(output_lines_of_raw(line + "\n"), std::vector<std::string>{invalid}) << line;
  }
  // 127 levels are read, 128 are not: in the first line and in an answer alike.
  const auto deep = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // deep(126) inside the first line's object is 127 levels and is read, while deep(127) is 128 and
  // is refused. An answer wraps deep(126) in its own array to reach the same 127.
  EXPECT_EQ(last_line({"{\"args\":" + deep(126) + ",\"script\":\"return args.length\"}"}), result(1));
  EXPECT_EQ(last_line({"{\"args\":" + deep(127) + ",\"script\":\"return 1\"}"}), invalid);
  EXPECT_EQ(last_line({first_line("return (await agent('t')).length"), "[" + deep(126) + "]"}), result(1));
  EXPECT_EQ(last_line({first_line("return await agent('t')"), "[" + deep(127) + "]"}), invalid);
}

TEST(WorkflowChild, TheFirstLineNeedsAScriptOfAtMost16KiB) {
  const std::string invalid = failure("脚本无效或过长");
  // "return 1" is 8 bytes, so this script is exactly 16,384 bytes; one more space is refused.
  const std::string fits = "return 1" + std::string(16'384 - 8, ' ');
  expect_runs({
      {{R"({"args":1})"}, {invalid}},
      {{R"({"script":" \n\t "})"}, {invalid}},
      {{R"({"script":"\u3000"})"}, {invalid}},
      {{R"({"script":1})"}, {invalid}},
      {{R"(["return 1"])"}, {invalid}},
      {{first_line(fits)}, {result(1)}},
      {{first_line(fits + " ")}, {invalid}},
      // UTF-8 bytes count, not UTF-16 units.
      {{first_line("return '" + repeat("中", 5'455) + "'.length")}, {result(5'455)}},
      {{first_line("return '" + repeat("中", 5'460) + "'.length")}, {invalid}},
  });
}

TEST(WorkflowChild, TheRunnerWaitsForTheParentWithoutATimeLimit) {
  // Runs the child interactively, writing and reading one line at a time.
  test::ChildProcess child(test::quarvel_exe(), {"--quarvel-workflow"});
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(child.write(first_line("const [a, b] = await Promise.all([agent('one'), agent('two')]); return a + b") + "\n"));
  EXPECT_EQ(child.read_line(), R"({"tasks":[{"label":"one","prompt":"one"},{"label":"two","prompt":"two"}]})");
  // Longer than a step's second, and the runner still only waits.
  EXPECT_EQ(child.wait_exit(1'300ms), std::nullopt);
  ASSERT_TRUE(child.write("[\"A\",\"B\"]\n"));
  EXPECT_EQ(child.read_line(), result("AB"));
  // It ends on its own, with its stdin still open.
  EXPECT_EQ(child.wait_exit(), 0);
}

// The engine's interrupt ends a script loop after about a second per step, and a try around the
// loop cannot catch it. The text differs between step zero, later steps and resume, and elapsed
// shows the limit was reached.
TEST(WorkflowChild, EngineTimeIsLimitedPerStep) {
  struct Timed {
    std::vector<std::string> input;
    std::string last;
  };
  const std::vector<Timed> cases = {
      {{first_line("while (true) {}")}, failure("工作流脚本语法错误或执行超时")},
      {{first_line("try { for (;;) {} } catch (e) {} return 'caught'")}, failure("工作流脚本语法错误或执行超时")},
      {{first_line("await null; while (true) {}")}, failure("工作流执行失败")},
      {{first_line("await agent('t'); for (;;) {}"), "[1]"}, failure("工作流执行失败")},
      {{first_line("resume = () => { for (;;) {} }; await agent('t')"), "[1]"}, failure("工作流不能继续")},
      // Jobs that each end quickly but together outlast the step, however fast the
      // machine: native regular expression work, which the engine does not interrupt.
      {{first_line("for (;;) { await null; /(a|a)*b/.test('a'.repeat(19)); }")}, failure("工作流计算超时")},
  };
  for (const auto& c : cases) {
    std::string input;
    for (const auto& line : c.input) input += line + "\n";
    auto run = run_timed(input);
    EXPECT_EQ(run.exit_code, 0) << c.input.front();
    EXPECT_TRUE(run.out.ends_with(c.last + "\n")) << c.input.front() << "\n" << run.out;
    EXPECT_GE(run.elapsed, 950ms) << c.input.front();
  }
}

}  // namespace
}  // namespace quarvel
