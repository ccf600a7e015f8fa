// Generated hostile scripts through both child modes, as the real executable: deep
// values for every kind of stringification, backtracking regular expressions, built-ins
// over huge array-likes, endless loops, memory and stack bombs, and traps that run while
// a value is converted or an error is read. Whatever a script does, the child must end
// by itself shortly after its deadline, with a result line and exit code 0.
//
// The count and the time are bounded: a fixed number of scripts from a fixed seed, two
// children at a time (the suite runs beside it), no new child after the time budget.
// How far past its deadline each child ended is measured from the moment its input was
// complete and is reported, not asserted: a loaded machine delays any process. A child
// that has to be killed fails the test: once it has used 5 s of processor time past its
// deadline (the faults this guards against ran for ever, and a child that runs burns
// processor time, while one that a loaded machine keeps waiting does not), or, neither
// running nor ending, 30 s after its input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iostream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "support/process_runner.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr int kScriptsPerChild = 240;
constexpr int kChildrenAtOnce = 2;
constexpr auto kTimeBudget = 60s;
constexpr auto kReported = 100ms;  // the overrun each run should stay within
constexpr auto kKilled = 5s;       // an overrun of processor time this long fails the test
constexpr auto kHung = 30s;        // a child not ended by then fails the test, running or not

// Statements, then the expression whose value the script hands back.
struct Snippet {
  std::string family;
  std::string setup;
  std::string value;
};

class Generator {
 public:
  explicit Generator(unsigned seed) : random_(seed) {}

  Snippet next() {
    switch (between(0, 8)) {
      case 0:
      case 1:
        return deep();
      case 2:
        return regex();
      case 3:
        return array_like();
      case 4:
        return loop();
      case 5:
        return memory();
      case 6:
        return recursion();
      case 7:
        return conversion();
      default:
        return thrown();
    }
  }

 private:
  int between(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  template <class T>
  const T& pick(const std::vector<T>& options) {
    return options[static_cast<std::size_t>(between(0, static_cast<int>(options.size()) - 1))];
  }
  static std::string fill(std::string text, const std::string& marker, const std::string& value) {
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
      text.replace(at, marker.size(), value);
    }
    return text;
  }

  Snippet deep() {
    const std::string depth = pick<std::string>({"300", "3000", "30000", "90000"});
    const std::string build = pick<std::string>({
        "let a = []; for (let i = 0; i < D; i++) a = [a];",
        "let a = {}; for (let i = 0; i < D; i++) a = {k: a};",
        "let a = []; for (let i = 0; i < D; i++) a = new Proxy([a], {});",
        "let a = null; for (let i = 0; i < D; i++) { const inner = a; a = {toJSON() { return [inner]; }}; }",
        "let a = 0; for (let i = 0; i < D; i++) { const inner = a; a = {get k() { return inner; }}; }",
    });
    const std::string use = pick<std::string>({
        "a",
        "({wrapped: a})",
        "(() => { try { JSON.stringify(a); } catch (e) {} return 'survived'; })()",
        "(() => { try { return JSON.stringify(a, null, 2).length; } catch (e) { return String(e); } })()",
        "(() => { try { return JSON.stringify(a, (k, v) => v).length; } catch (e) { return String(e); } })()",
        "(() => { try { return JSON.stringify(a, ['k', '0']).length; } catch (e) { return String(e); } })()",
        "(() => { try { return String(a).length; } catch (e) { return String(e); } })()",
        "(() => { try { return a.flat(Infinity).length; } catch (e) { return String(e); } })()",
        "Array.isArray(a)",
    });
    return {"deep", fill(build, "D", depth), use};
  }

  Snippet regex() {
    const std::string n = std::to_string(between(22, 42));
    const std::string test = pick<std::string>({
        "/(a+)+$/.test('a'.repeat(N) + 'b')",
        "/(a|a)*b/.test('a'.repeat(N))",
        "/(a|aa)+$/.test('a'.repeat(N) + 'b')",
        "/^(\\w+\\s?)*$/.test('word '.repeat(N) + '!')",
        "'a'.repeat(N).replace(/(a*)*b/g, '')",
        "new RegExp('(x+x+)+y').test('x'.repeat(N))",
        "'a'.repeat(N).split(/(a+)+b/).length",
    });
    return {"regex", "", fill(test, "N", n)};
  }

  Snippet array_like() {
    const std::string length = pick<std::string>({"2 ** 53 - 1", "2 ** 32 - 1", "1e9"});
    const std::string call = pick<std::string>({
        "Array.prototype.lastIndexOf.call({length: L}, 1)",
        "Array.prototype.indexOf.call({length: L}, 1)",
        "Array.prototype.includes.call({length: L}, 1)",
        "Array.prototype.join.call({length: L}).length",
        "Array.prototype.reverse.call({length: L})",
        "Array.prototype.copyWithin.call({length: L}, 1, 0)",
        "Array.prototype.lastIndexOf.call(new Proxy({length: L}, {}), 1)",
        "new Array(2 ** 32 - 1).indexOf(1)",
    });
    return {"array-like", "", fill(call, "L", length)};
  }

  Snippet loop() {
    return pick<Snippet>({
        {"loop", "while (true) {}", "1"},
        {"loop", "for (;;) { try { for (;;) {} } finally { continue; } }", "1"},
        {"loop", "(async () => { for (;;) {} })();", "'after'"},
        {"loop", "new Promise(() => { for (;;) {} });", "1"},
        {"loop", "let n = 0; try { for (;;) n++; } catch (e) {}", "n"},
        {"loop", "function spin() { try { return spin(); } finally { for (;;) {} } }", "spin()"},
        {"loop", "const o = {get x() { for (;;) {} }};", "o.x"},
    });
  }

  Snippet memory() {
    return pick<Snippet>({
        {"memory", "let s = 'x'; for (;;) s += s;", "s.length"},
        {"memory", "const a = []; for (;;) a.push(new ArrayBuffer(1 << 20));", "a.length"},
        {"memory", "", "new Array(2 ** 32 - 1).fill(0).length"},
        {"memory", "", "'x'.repeat(2 ** 28).length"},
        {"memory", "const m = new Map(); for (let i = 0; ; i++) m.set(i, {i});", "m.size"},
        {"memory", "", "Array.from({length: 1e8}, (_, i) => i).length"},
        {"memory", "let keep = []; try { for (;;) keep.push('x'.repeat(1 << 16)); } catch (e) { keep = null; }",
         "'recovered'"},
        {"memory", "const big = 'x'.repeat(1 << 20);", "Array(2000).fill(big)"},
    });
  }

  Snippet recursion() {
    return pick<Snippet>({
        {"recursion", "function f(n) { return f(n + 1) + 1; }", "f(0)"},
        {"recursion", "const o = {get x() { return this.x; }};", "o.x"},
        {"recursion", "const p = new Proxy({}, {get: (t, k, r) => r[k]});", "p.x"},
        {"recursion", "const a = []; a[0] = a;", "String(a)"},
        {"recursion", "const o = {}; o.toString = () => String(o);", "String(o)"},
        {"recursion", "let f = () => 1; for (let i = 0; i < 200000; i++) f = f.bind(null);", "f()"},
        {"recursion", "let p = {}; for (let i = 0; i < 200000; i++) p = new Proxy(p, {});", "p.x"},
        {"recursion", "let o = {}; for (let i = 0; i < 100000; i++) o = Object.create(o);", "o.missing"},
    });
  }

  Snippet conversion() {
    return pick<Snippet>({
        {"conversion", "", "({toJSON() { for (;;) {} }})"},
        {"conversion", "", "({get x() { for (;;) {} }})"},
        {"conversion", "", "new Proxy({}, {ownKeys() { for (;;) {} }})"},
        {"conversion", "", "({toJSON() { return /(a+)+$/.test('a'.repeat(40) + 'b'); }})"},
        {"conversion", "", "({toJSON() { let a = []; for (let i = 0; i < 100000; i++) a = [a]; return a; }})"},
        {"conversion", "", "({get x() { return Array.prototype.lastIndexOf.call({length: 2 ** 53 - 1}, 1); }})"},
    });
  }

  Snippet thrown() {
    return pick<Snippet>({
        {"thrown", "throw {get message() { for (;;) {} }};", "1"},
        {"thrown", "const e = new Error(); Object.defineProperty(e, 'message', {get() { for (;;) {} }}); throw e;", "1"},
        {"thrown", "const e = new Error('x'); e.message = {toString() { for (;;) {} }}; throw e;", "1"},
        {"thrown",
         "throw Object.assign(new Error(), {message: {toString() { return String(/(a+)+$/.test('a'.repeat(40) + "
         "'b')); }}});",
         "1"},
        {"thrown", "throw new Proxy(new Error('x'), {get() { for (;;) {} }});", "1"},
        {"thrown", "class E extends Error { get message() { return 'x'.repeat(1 << 26); } } throw new E();", "1"},
    });
  }

  std::mt19937 random_;
};

// One child run: its input, what it may take, and what came of it.
struct Case {
  std::string family;
  std::string input;            // everything written to stdin
  Millis limit{};               // engine time the child may use after its input is complete
  test::ProcessResult result;   // out, err, exit code
  std::optional<Millis> taken;  // from the input being complete to the end of output
};

void run_case(const std::string& mode, Case& c) {
  test::ChildProcess child(test::quarvel_exe(), {mode});
  if (!child.started()) return;
  const bool ready = test::wait_until_reading_stdin(child.pid());
  if (!child.write(c.input)) return;
  const auto complete = Clock::now();
  c.result = child.finish(kHung, [&c](pid_t pid) { return test::cpu_time_of(pid) > c.limit + kKilled; });
  if (ready) c.taken = std::chrono::duration_cast<Millis>(Clock::now() - complete);
}

// Runs the cases a few at a time until all ran or the budget is spent; the number run.
std::size_t run_all(const std::string& mode, std::vector<Case>& cases) {
  const auto until = Clock::now() + kTimeBudget;
  std::size_t next = 0;
  std::mutex mutex;
  std::vector<std::future<void>> workers;
  for (int i = 0; i < kChildrenAtOnce; ++i) {
    workers.push_back(std::async(std::launch::async, [&] {
      for (;;) {
        std::size_t mine;
        {
          std::lock_guard lock(mutex);
          if (next >= cases.size() || Clock::now() >= until) return;
          mine = next++;
        }
        run_case(mode, cases[mine]);
      }
    }));
  }
  for (auto& worker : workers) worker.get();
  return next;
}

// How far past its limit each run ended, reported for the runs that reached it.
void report(const std::string& mode, const std::vector<Case>& cases, std::size_t ran) {
  std::vector<long> overruns;
  std::size_t unmeasured = 0;
  for (std::size_t i = 0; i < ran; ++i) {
    if (!cases[i].taken) {
      ++unmeasured;
      continue;
    }
    const long over = (*cases[i].taken - cases[i].limit).count();
    if (over >= -50) overruns.push_back(over);
  }
  std::sort(overruns.begin(), overruns.end());
  const auto at = [&](double q) { return overruns.empty() ? 0L : overruns[static_cast<std::size_t>(q * (overruns.size() - 1))]; };
  const auto beyond = std::count_if(overruns.begin(), overruns.end(), [](long ms) { return ms > kReported.count(); });
  std::ostringstream line;
  line << mode << ": " << ran << " of " << cases.size() << " scripts ran; " << overruns.size()
       << " reached their limit and ended past it by median " << at(0.5) << " ms, p95 " << at(0.95) << " ms, max "
       << at(1.0) << " ms; " << beyond << " more than " << kReported.count() << " ms late; " << unmeasured
       << " not measured";
  std::cout << line.str() << "\n";
  testing::Test::RecordProperty("overruns", line.str());
}

void expect_every_run_ended_in_time(const std::vector<Case>& cases, std::size_t ran) {
  for (std::size_t i = 0; i < ran; ++i) {
    const Case& c = cases[i];
    ASSERT_FALSE(c.result.timed_out) << c.family << ": the child had to be killed\n" << c.input;
    ASSERT_EQ(c.result.exit_code, 0) << c.family << "\n" << c.input << "\n" << c.result.out;
    EXPECT_EQ(c.result.err, "") << c.family << "\n" << c.input;
  }
}

TEST(HostileScripts, EverySandboxRunEndsByItselfWithOneResultLine) {
  Generator generate(20'240'612);
  std::vector<Case> cases;
  for (int i = 0; i < kScriptsPerChild; ++i) {
    const Snippet s = generate.next();
    std::string script = s.setup + "\n" + s.value;
    if (i % 4 == 3) script = "try {\n" + script + "\n} catch (e) { 'caught' }";
    cases.push_back(Case{s.family, script, 1200ms, {}, {}});
  }
  const std::size_t ran = run_all("--quarvel-evaluate-js", cases);
  report("sandbox", cases, ran);
  expect_every_run_ended_in_time(cases, ran);
  for (std::size_t i = 0; i < ran; ++i) {
    const Case& c = cases[i];
    const std::string& out = c.result.out;
    ASSERT_TRUE(!out.empty() && out.find('\n') == out.size() - 1) << c.family << ": not one line\n" << c.input << "\n" << out;
    auto line = parse_json(out);
    ASSERT_TRUE(line && line->is_object() && line->size() == 1 && (line->contains("value") || line->contains("error")))
        << c.family << "\n" << c.input << "\n" << out;
  }
}

TEST(HostileScripts, EveryWorkflowRunEndsByItselfWithAFinalLine) {
  Generator generate(19'491'001);
  std::vector<Case> cases;
  for (int i = 0; i < kScriptsPerChild; ++i) {
    const Snippet s = generate.next();
    const std::string work = s.setup + "\nreturn " + s.value + ";";
    std::string body;
    std::string answers;
    switch (i % 4) {
      case 0:  // before the first await: the evaluation of the source
        body = work;
        break;
      case 1:  // in a promise job of step 0
        body = "await null;\n" + work;
        break;
      case 2:  // in a task of parallel
        body = "return await parallel([() => {\n" + work + "\n}]);";
        break;
      default:  // in the body's own resume, with the answer already waiting
        body = "resume = () => {\n" + work + "\n};\nawait agent('t');\nreturn 'resumed';";
        answers = "[1]\n";
        break;
    }
    cases.push_back(Case{s.family, write_json(Json{{"script", body}}) + "\n" + answers, 1000ms, {}, {}});
  }
  const std::size_t ran = run_all("--quarvel-workflow", cases);
  report("workflow", cases, ran);
  expect_every_run_ended_in_time(cases, ran);
  for (std::size_t i = 0; i < ran; ++i) {
    const Case& c = cases[i];
    const std::string& out = c.result.out;
    ASSERT_TRUE(!out.empty() && out.back() == '\n') << c.family << "\n" << c.input << "\n" << out;
    const auto start = out.rfind('\n', out.size() - 2);
    auto last = parse_json(out.substr(start == std::string::npos ? 0 : start + 1));
    ASSERT_TRUE(last && last->is_object() && !last->contains("tasks") &&
                (last->contains("error") || last->contains("value") || last->contains("progress")))
        << c.family << ": no final line\n" << c.input << "\n" << out;
  }
}

}  // namespace
}  // namespace quarvel
