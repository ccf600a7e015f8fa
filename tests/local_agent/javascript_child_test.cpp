// The JavaScript sandbox child, run as the real executable over stdin and stdout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using test::ProcessResult;
using testing::HasSubstr;
using namespace std::chrono_literals;

ProcessResult evaluate(std::string_view script, test::ProcessOptions options = {}) {
  return test::run_process(test::quarvel_exe(), {"--quarvel-evaluate-js"}, script, options);
}

// The result line without its line feed; fails the test unless the child kept to
// its protocol (one line, nothing on stderr, exit code 0).
std::string result_line(std::string_view script) {
  auto run = evaluate(script);
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(run.out.empty());
  if (run.out.empty()) return {};
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
  return run.out.substr(0, run.out.size() - 1);
}

// Timed from the end of the script, so that a slow start-up does not count.
ProcessResult evaluate_timed(std::string_view script) {
  test::ProcessOptions options;
  options.time_from_input = true;
  return evaluate(script, options);
}

std::string error_line(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}"; }

struct Case {
  std::string script;
  std::string line;
};

void expect_lines(const std::vector<Case>& cases) {
  for (const auto& c : cases) EXPECT_EQ(result_line(c.script), c.line) << "script: " << c.script.substr(0, 120);
}

TEST(JavascriptChild, CompletionValuesComeBackAsCompactJsonWithSortedKeys) {
  expect_lines({
      {"1+1", R"({"value":2})"},
      {"null", R"({"value":null})"},
      {"({b: 1, a: {d: [1, {z: 0, y: 1}], c: 'x'}})", R"({"value":{"a":{"c":"x","d":[1,{"y":1,"z":0}]},"b":1}})"},
      {"let x = 41;\nx + 1", R"({"value":42})"},
      {"'中文 ☃ 😀'", R"({"value":"中文 ☃ 😀"})"},
      {"'a\"b\\n'", R"({"value":"a\"b\n"})"},
      {"[0.1 + 0.2, 2 ** 53, -1.5e300, 1 / 0]", R"({"value":[0.30000000000000004,9007199254740992,-1.5e+300,null]})"},
      {"new Date(0)", R"({"value":"1970-01-01T00:00:00.000Z"})"},
      // The standard built-ins are there; nothing of a host is.
      {"[Math.max(1, 2), JSON.parse('[3]')[0], new Map([[1, 4]]).get(1), /a(b)/.exec('ab')[1],"
       " new Uint8Array([1, 2]).length, typeof BigInt]",
       R"({"value":[2,3,4,"b",2,"function"]})"},
      {"[typeof console, typeof require, typeof setTimeout, typeof fetch, typeof print, typeof std, typeof os]",
       R"({"value":["undefined","undefined","undefined","undefined","undefined","undefined","undefined"]})"},
  });
}

TEST(JavascriptChild, ValuesThatAreNotJsonAreRefused) {
  expect_lines({
      {"let x = 1;", error_line("请以可返回的表达式结束代码")},
      {"undefined", error_line("请以可返回的表达式结束代码")},
      {"(function () {})", error_line("请以可返回的表达式结束代码")},
      {"Symbol('s')", error_line("请以可返回的表达式结束代码")},
      {"1n", error_line("结果无法转换为 JSON")},
      {"({n: 2n})", error_line("结果无法转换为 JSON")},
      {"const a = {}; a.self = a; a", error_line("结果无法转换为 JSON")},
      {"({toJSON() { throw new Error('no'); }})", error_line("结果无法转换为 JSON")},
      // Well-formed stringify escapes the lone surrogate; our reader refuses it.
      {"'\\ud800'", error_line("结果无效")},
  });
}

TEST(JavascriptChild, PromisesAreRefusedAndTheirJobsNeverRun) {
  expect_lines({
      {"(async () => 1)()", error_line("请使用同步 JavaScript")},
      {"Promise.resolve(1)", error_line("请使用同步 JavaScript")},
      {"Promise.reject(new Error('x'))", error_line("请使用同步 JavaScript")},
      {"new Promise(() => {})", error_line("请使用同步 JavaScript")},
      {"class P extends Promise {}; P.resolve(1)", error_line("请使用同步 JavaScript")},
      // Asking whether it is a promise runs none of its code.
      {"const p = Promise.resolve(); Object.defineProperty(p, 'constructor', {get() { throw 1; }}); p",
       error_line("请使用同步 JavaScript")},
      // A thenable is an ordinary object.
      {"({then() {}})", R"({"value":{}})"},
      // Nothing after the first await ever happens.
      {"let reached = false; (async () => { await null; reached = true; })(); reached", R"({"value":false})"},
      {"let ran = 0; Promise.resolve().then(() => { ran = 1; }); ran", R"({"value":0})"},
  });
}

TEST(JavascriptChild, ThrownErrorsReportTheirMessage) {
  expect_lines({
      {"throw new Error('boom')", error_line("boom")},
      {"throw new TypeError('类型不对')", error_line("类型不对")},
      {"throw new Error()", error_line("")},
      {"throw new Error('x'.repeat(300))", error_line(std::string(240, 'x'))},
      {"class E extends Error { get message() { return 'from getter'; } }; throw new E()", error_line("from getter")},
      {"throw 'text'", error_line("JavaScript 执行失败")},
      {"throw 42", error_line("JavaScript 执行失败")},
      {"throw {message: 'plain object'}", error_line("JavaScript 执行失败")},
      {"const e = new Error('x'); e.message = null; throw e", error_line("JavaScript 执行失败")},
      {"throw Object.defineProperty(new Error('x'), 'message', {get() { throw 1; }})", error_line("JavaScript 执行失败")},
      // The engine would read a NUL as the end of the text: refused before it runs.
      {std::string("1\0+1", 4), error_line("JavaScript 执行失败")},
      // A lone surrogate in a message becomes U+FFFD rather than invalid UTF-8.
      {"throw new Error('a\\ud800b')", error_line("a\uFFFDb")},
  });
  // The cut counts characters, not bytes or UTF-16 units.
  std::string hans, emoji;
  for (int i = 0; i < 240; ++i) hans += "中", emoji += "😀";
  expect_lines({
      {"throw new Error('中'.repeat(300))", error_line(hans)},
      {"throw new Error('😀'.repeat(300))", error_line(emoji)},
  });
}

TEST(JavascriptChild, EngineErrorsArriveAsMessages) {
  EXPECT_THAT(result_line("1 +"), HasSubstr("unexpected token"));
  EXPECT_THAT(result_line("undeclared = 1"), HasSubstr("is not defined"));  // strict mode
  EXPECT_THAT(result_line("'use sloppy'; with ({}) {}"), HasSubstr("with"));
  EXPECT_EQ(result_line("function f(n) { return f(n + 1) + 1; } f(0)"), error_line("stack overflow"));
  EXPECT_EQ(result_line("'x'.repeat(64 * 1024 * 1024).length"), error_line("out of memory"));
  // Exhausting memory bit by bit still ends in a result line.
  auto run = evaluate("const a = []; for (;;) a.push('item ' + a.length);");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out.front(), '{');
}

TEST(JavascriptChild, EndlessScriptsStopAtTheDeadline) {
  const std::vector<std::string> scripts = {
      "while (true) {}",
      "try { while (true) {} } catch (e) {} 'caught'",
      "for (;;) { try { for (;;) {} } finally { continue; } }",
      // The engine turns these interruptions into rejections; they still time out.
      "(async () => { while (true) {} })(); 'after'",
      "new Promise(() => { for (;;) {} }); 1",
  };
  for (const auto& script : scripts) {
    auto run = evaluate_timed(script);
    EXPECT_EQ(run.out, error_line("代码执行超时") + "\n") << script;
    EXPECT_EQ(run.exit_code, 0) << script;
    EXPECT_GE(run.elapsed, 1100ms) << script;
  }
}

TEST(JavascriptChild, NativeWorkStopsAtTheDeadlineToo) {
  const std::vector<std::string> scripts = {
      // Backtracking and built-ins over huge array-likes never consult the engine's
      // interrupt handler.
      "/(a+)+$/.test('a'.repeat(40)+'b')",
      "Array.prototype.lastIndexOf.call({length:2**53-1},1)",
      "try { /(a|a)*b/.test('a'.repeat(40)); } catch (e) {} 'caught'",
      // Script code that runs while the value is converted times out as well, rather
      // than failing to convert.
      "({toJSON() { for (;;) {} }})",
      "({get x() { for (;;) {} }})",
      "new Proxy({}, {ownKeys() { for (;;) {} }})",
      "({toJSON() { return /(a+)+$/.test('a'.repeat(40) + 'b'); }})",
      // ... and so does reading the message of what the script threw.
      "const e = new Error(); Object.defineProperty(e, 'message', {get() { for (;;) {} }}); throw e",
      "throw Object.assign(new Error(), {message: {toString() { return String(/(a+)+$/.test('a'.repeat(40) + 'b')); }}})",
  };
  for (const auto& script : scripts) {
    auto run = evaluate_timed(script);
    ASSERT_FALSE(run.timed_out) << script;
    EXPECT_EQ(run.out, error_line("代码执行超时") + "\n") << script;
    EXPECT_EQ(run.exit_code, 0) << script;
    EXPECT_EQ(run.err, "") << script;
    EXPECT_GE(run.elapsed, 1100ms) << script;
  }
}

TEST(JavascriptChild, DeepValuesNeverEndTheChildWithASignal) {
  const std::string deep_array = "let a = []; for (let i = 0; i < 30000; i++) a = [a]; ";
  const std::string deep_object = "let a = {}; for (let i = 0; i < 30000; i++) a = {k: a}; ";
  expect_lines({
      // Too deep for the stack the engine allows itself: stringification throws.
      {deep_array + "a", error_line("结果无法转换为 JSON")},
      {deep_object + "a", error_line("结果无法转换为 JSON")},
      {deep_array + "({wrapped: a})", error_line("结果无法转换为 JSON")},
      {deep_array + "try { JSON.stringify(a); } catch (e) {} 'survived'", R"({"value":"survived"})"},
      {deep_array + "try { JSON.stringify(a, null, 2); } catch (e) {} 'survived'", R"({"value":"survived"})"},
      {deep_object + "try { JSON.stringify(a, (k, v) => v); } catch (e) {} 'survived'", R"({"value":"survived"})"},
      {deep_array + "try { JSON.stringify(a) } catch (e) { e.message }", R"({"value":"stack overflow"})"},
      {"let a = null; for (let i = 0; i < 3000; i++) { const inner = a; a = {toJSON() { return [inner]; }}; } a",
       error_line("结果无法转换为 JSON")},
      // Nesting the reader still takes is not affected.
      {"let a = 1; for (let i = 0; i < 127; i++) a = [a]; JSON.stringify(a).length", R"({"value":255})"},
  });
  // A property list leaves the engine no place for a check of its own; the child's
  // stack outlasts any depth its memory allows, so it ends in time instead.
  for (const std::string& script : {deep_object + "try { JSON.stringify(a, ['k']); } catch (e) {} 'survived'",
                                    std::string("let spare = new ArrayBuffer(3 << 20); let a = [], n = 0;"
                                    " try { for (;;) { a = [a]; n++; } } catch (e) {} spare = null;"
                                    " try { JSON.stringify(a, ['0']); } catch (e) {} n > 50000")}) {
    const std::string line = result_line(script);
    EXPECT_TRUE(line == R"({"value":"survived"})" || line == R"({"value":true})" ||
                line == error_line("代码执行超时"))
        << line;
  }
}

TEST(JavascriptChild, JsonStringifyKeepsItsMeaning) {
  const auto value = [](const std::string& text) { return write_json(Json{{"value", text}}); };
  expect_lines({
      {"JSON.stringify({b: 1, a: [1, {c: 2}]}, null, 2)", value("{\n  \"b\": 1,\n  \"a\": [\n    1,\n    {\n      \"c\": 2\n    }\n  ]\n}")},
      {"JSON.stringify({a: [1]}, null, '--')", value("{\n--\"a\": [\n----1\n--]\n}")},
      {"JSON.stringify({a: 1, b: 2, c: {a: 3, d: 4}, 1: 5}, ['c', 'a', 1])", value(R"({"c":{"a":3},"a":1,"1":5})")},
      {"JSON.stringify({a: 1, b: 'x'}, function (k, v) { return typeof v === 'number' ? v * 2 : v; })",
       value(R"({"a":2,"b":"x"})")},
      {"JSON.stringify({a: 1}, null)", value(R"({"a":1})")},
      {"JSON.stringify({inner: {toJSON(key) { return 'key ' + key; }}})", value(R"({"inner":"key inner"})")},
      {"JSON.stringify([new Number(1), new String('s'), new Boolean(false), undefined, () => 1, Symbol()])",
       value(R"([1,"s",false,null,null,null])")},
      {"JSON.stringify({u: undefined, f() {}, d: new Date(0)})", value(R"({"d":"1970-01-01T00:00:00.000Z"})")},
      {"JSON.stringify(new Proxy({a: 1, b: 2}, {get: (t, k) => k === 'a' ? 20 : t[k]}))", value(R"({"a":20,"b":2})")},
      {"JSON.stringify({get x() { return [1]; }})", value(R"({"x":[1]})")},
      {"JSON.stringify('\\ud800\\u2028')", value("\"\\ud800\u2028\"")},  // well-formed: the lone surrogate escaped
      {"[JSON.stringify(undefined), JSON.stringify(function () {}), JSON.stringify.length, JSON.stringify.name]",
       R"({"value":[null,null,3,"stringify"]})"},
      {"try { JSON.stringify({n: 1n}) } catch (e) { e.constructor.name + ': ' + e.message }",
       value("TypeError: bigint are forbidden in JSON.stringify")},
      {"const c = {}; c.c = c; try { JSON.stringify(c) } catch (e) { e.constructor.name + ': ' + e.message }",
       value("TypeError: circular reference")},
      {"Object.getOwnPropertyDescriptor(JSON, 'stringify').enumerable", R"({"value":false})"},
  });
}

TEST(JavascriptChild, InputMustBeUtf8AndAtMost16KiB) {
  const std::string size_error = error_line("代码应在 16 KiB 以内");
  expect_lines({
      {"", size_error},
      {" \n\t\r ", size_error},
      {"\u3000\u00a0", size_error},  // Unicode white space
      {"1+1" + std::string(16'384 - 3, ' '), R"({"value":2})"},
      {"1+1" + std::string(16'385 - 3, ' '), size_error},
      {"'" + std::string(16'382, 'a') + "'.length", size_error},
      {"\xff", error_line("输入无效")},
      {"'\xc3'", error_line("输入无效")},              // cut sequence
      {"'\xed\xa0\x80'", error_line("输入无效")},      // encoded surrogate
      {"'\xc0\xaf'", error_line("输入无效")},          // overlong
  });
  // 16,384 bytes of which many are multi-byte still pass.
  std::string wide = "'";
  int chars = 0;
  for (; wide.size() + 3 + 8 <= 16'384; ++chars) wide += "中";
  wide += "'.length";
  wide += std::string(16'384 - wide.size(), ' ');
  ASSERT_EQ(wide.size(), 16'384u);
  EXPECT_EQ(result_line(wide), "{\"value\":" + std::to_string(chars) + "}");
  // A far longer input is not read to its end, and the child still answers.
  auto run = evaluate(std::string(1 << 20, ' '));
  EXPECT_EQ(run.out, size_error + "\n");
  EXPECT_EQ(run.exit_code, 0);
}

TEST(JavascriptChild, ResultTextIsLimitedTo12288Bytes) {
  expect_lines({
      {"'x'.repeat(12286)", R"({"value":")" + std::string(12'286, 'x') + R"("})"},
      {"'x'.repeat(12287)", error_line("计算结果过大，请返回摘要")},
      // Bytes of UTF-8 count, not UTF-16 units.
      {"'中'.repeat(4095).length", R"({"value":4095})"},
      {"'中'.repeat(4096)", error_line("计算结果过大，请返回摘要")},
  });
  std::string hans;
  for (int i = 0; i < 4095; ++i) hans += "中";
  EXPECT_EQ(result_line("'中'.repeat(4095) + 'x'"), R"({"value":")" + hans + R"(x"})");
}

TEST(JavascriptChild, ResultsNestedDeeperThan127LevelsAreInvalid) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto script = [](int depth) {
    return "JSON.parse('[' .repeat(" + std::to_string(depth) + ") + ']'.repeat(" + std::to_string(depth) + "))";
  };
  expect_lines({
      {script(127), "{\"value\":" + nested(127) + "}"},
      {script(128), error_line("结果无效")},
      {script(200), error_line("结果无效")},
  });
}

TEST(JavascriptChild, AnUnwritableResultEndsWith101AndAReport) {
  test::ProcessOptions options;
  options.stdout_path = "/dev/full";
  auto run = evaluate("1+1", options);
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_FALSE(run.err.empty());
}

}  // namespace
}  // namespace quarvel
