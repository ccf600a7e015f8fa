// Terminal commands in a real bash: exit codes, kept output, the limit, what the command
// sees of the core (variables, descriptors, its input), and its failures to start.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "local_agent/terminal/bash_run.hpp"
#include "support/folder_processes.hpp"
#include "support/error_of.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Builds a run in a fresh temporary folder whose environment holds only PATH, with a 20 s limit
// unless one is given; tests change fields on the returned value before running it.
BashRun script_run(std::string script, std::chrono::milliseconds limit = 20s) {
  BashRun run;
  run.script = std::move(script);
  run.folder = test::make_temp_dir("terminal");
  run.environment = {{"PATH", "/usr/bin:/bin"}};
  run.limit = limit;
  return run;
}

// On a failed start this records a non-fatal failure and returns an empty BashOutput, so the
// remaining cases of a loop still run and report.
BashOutput must_run(const BashRun& run) {
  auto outcome = run_bash_script(run);
  if (!outcome) ADD_FAILURE() << "the command failed: " << outcome.error().text;
  return outcome ? *outcome : BashOutput{};
}

TEST(BashRun, ExitCodesAndStreams) {
  struct Case {
    const char* script;
    int exit_code;
    std::string standard_output;
    std::string standard_error;
  };
  // "kill -9 $$" expects 128 + 9 = 137, the shell's code for a death by signal 9. In the printf
  // case the bytes \377 and \300 are not valid UTF-8, and each comes back as the three bytes EF BF
  // BD.
  const std::vector<Case> cases = {
      {"echo hi", 0, "hi\n", ""},
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"true; false", 1, "", ""},
      {"kill -9 $$", 128 + 9, "", ""},
      // Windows line ends reach bash as line feeds: no stray "\r" in what it prints.
      {"echo one\r\necho two\r\n", 0, "one\ntwo\n", ""},
      // The script was read whole before it ran: its commands see an ended input.
      {"cat; read -r line; echo \"[$line]\"\necho after", 0, "[]\nafter\n", ""},
      {"printf 'a\\377b\\300'", 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD", ""},
      {"echo $0; shopt -q login_shell || echo not-login", 0, "/bin/bash\nnot-login\n", ""},
  };
  for (const Case& c : cases) {
    BashOutput output = must_run(script_run(c.script));
    // Checking through bash_result_json tests the JSON field names and values as well as the run
    // itself.
    const Json result = bash_result_json(output);
    EXPECT_EQ(result["exitCode"], c.exit_code) << c.script;
    EXPECT_EQ(result["stdout"], c.standard_output) << c.script;
    EXPECT_EQ(result["stderr"], c.standard_error) << c.script;
    EXPECT_EQ(result["timedOut"], false) << c.script;
    EXPECT_EQ(result["truncated"], false) << c.script;
  }
}

TEST(BashRun, KeepsTheFirst8192BytesOfEachStream) {
  struct Case {
    const char* script;
    std::size_t printed;
    bool on_error_stream;
  };
  // The bound is inclusive: exactly 8192 bytes are kept whole with truncated false, while 10000
  // keep the first 8192 and set truncated, on either stream.
  const std::vector<Case> cases = {
      {"head -c 8192 /dev/zero | tr '\\0' a", 8192, false},
      {"head -c 10000 /dev/zero | tr '\\0' a", 10000, false},
      {"head -c 8192 /dev/zero | tr '\\0' a >&2", 8192, true},
      {"head -c 10000 /dev/zero | tr '\\0' a >&2", 10000, true},
  };
  for (const Case& c : cases) {
    BashOutput output = must_run(script_run(c.script));
    const std::string& kept = c.on_error_stream ? output.standard_error : output.standard_output;
    const std::string& other = c.on_error_stream ? output.standard_output : output.standard_error;
    // The expected text is min(printed, 8192) copies of 'a', so 10000 gives 8192.
    EXPECT_EQ(kept, std::string(std::min<std::size_t>(c.printed, 8192), 'a')) << c.script;
    EXPECT_EQ(other, "") << c.script;
    EXPECT_EQ(output.truncated, c.printed > 8192) << c.script;
    EXPECT_EQ(output.exit_code, 0) << c.script;
  }
}

TEST(BashRun, TheLimitEndsTheCommandWithWhatItPrinted) {
  const auto start = std::chrono::steady_clock::now();
  // A 1 s limit against a 5 s sleep. Returning in under 4 s shows the command was ended rather
  // than waited for.
  BashOutput output = must_run(script_run("echo a; sleep 5", 1s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  const Json result = bash_result_json(output);
  // A timed-out result has a null exitCode and truncated true, yet still keeps the "a\n" printed
  // before the end.
  EXPECT_EQ(result, (Json{{"exitCode", nullptr}, {"timedOut", true}, {"truncated", true}, {"stdout", "a\n"},
                          {"stderr", ""}}));
}

TEST(BashRun, TheCommandSeesOnlyItsVariablesAndThreeDescriptors) {
  ::setenv("QUARVEL_CORE_CANARY", "seen", 1);
  // tr turns the NUL-separated /proc environ of the shell itself into lines, and ls lists that
  // shell's descriptors. The canary set in this test process must not appear, and only 0, 1 and 2
  // may.
  BashRun run = script_run("tr '\\0' '\\n' < /proc/$$/environ; ls /proc/$$/fd");
  // The variables come out in the order given here, with a space in a value and parentheses in a
  // name kept as they are.
  run.environment = {{"PATH", "/usr/bin:/bin"}, {"QUARVEL_OUTPUT_DIR", "/out put"}, {"ProgramFiles(x86)", "x"}};
  BashOutput output = must_run(run);
  ::unsetenv("QUARVEL_CORE_CANARY");
  EXPECT_EQ(output.standard_output, "PATH=/usr/bin:/bin\nQUARVEL_OUTPUT_DIR=/out put\nProgramFiles(x86)=x\n0\n1\n2\n");
}

TEST(BashRun, StartsInTheFolder) {
  BashRun run = script_run("pwd");
  BashOutput output = must_run(run);
  // The shell's working directory must be exactly the run's folder.
  EXPECT_EQ(output.standard_output, run.folder.string() + "\n");
}

TEST(BashRun, AShellOrFolderThatIsMissingFailsToStart) {
  BashRun no_shell = script_run("true");
  no_shell.shell = "/nonexistent/bash";
  auto outcome = run_bash_script(no_shell);
  ASSERT_FALSE(outcome);
  EXPECT_FALSE(outcome.error().stopped);
  // A missing shell and a missing folder both fail with the same ENOENT text. stopped stays false,
  // which tells a start failure apart from a cancel.
  EXPECT_EQ(outcome.error().text, "无法启动 bash：No such file or directory");

  BashRun no_folder = script_run("true");
  no_folder.folder /= "gone";
  outcome = run_bash_script(no_folder);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().text, "无法启动 bash：No such file or directory");
}

TEST(BashRun, ACancelEndsTheCommandAndEverythingItStarted) {
  // The ready file is written only after the background sleep has started, so the cancel always
  // finds a child outside the foreground command.
  BashRun run = script_run("sleep 300 & echo started > ready; sleep 300");
  std::stop_source cancel;
  run.cancel = cancel.get_token();
  std::jthread canceller([&] {
    while (!std::filesystem::exists(run.folder / "ready")) std::this_thread::sleep_for(1ms);
    cancel.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  auto outcome = run_bash_script(run);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().stopped);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // No process left in the folder shows that the cancel also ended the background sleep.
  EXPECT_EQ(test::processes_in_folder(run.folder), std::vector<pid_t>{});
}

// Run by the tests' own user (root on the build machines): a command may kill or stop its
// guard, and still nothing of its tree outlives the call.
TEST(BashRun, ACommandThatKillsOrStopsItsGuardLeavesNothingBehind) {
  struct Case {
    const char* script;
    std::chrono::milliseconds limit;
    bool times_out;  // else the guard is gone and the result cannot be read back
  };
  // In the first case the guard is killed, so no result can be read and an UNKNOWN error comes
  // back. In the second the guard is only stopped, and the 1 s limit still yields a timed-out
  // result.
  const std::vector<Case> cases = {
      {"setsid sleep 300 & sleep 300 & kill -TERM $PPID; kill -KILL $PPID; sleep 300", 20s, false},
      {"kill -STOP $PPID; setsid sleep 300 & sleep 300", 1s, true},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    BashRun run = script_run(c.script, c.limit);
    auto outcome = run_bash_script(run);
    // Each call must answer within its limit plus 10 s, however its guard was treated.
    EXPECT_LT(std::chrono::steady_clock::now() - start, c.limit + 10s) << c.script;
    if (c.times_out) {
      ASSERT_TRUE(outcome) << outcome.error().text;
      EXPECT_TRUE(outcome->timed_out) << c.script;
    } else {
      ASSERT_FALSE(outcome) << c.script;
      EXPECT_FALSE(outcome.error().stopped);
      EXPECT_TRUE(outcome.error().text.starts_with("UNKNOWN: 无法读回完整的命令结果，请先核对已产生的更改："))
          << outcome.error().text;
    }
    EXPECT_EQ(test::processes_in_folder(run.folder), std::vector<pid_t>{}) << c.script;
  }
}

TEST(BashRun, TheRunDeadlineStopsTheCommandBeforeItsLimit) {
  BashRun run = script_run("sleep 300", 60s);
  // The 500 ms deadline falls far inside the 60 s limit. Reaching it gives an error with stopped
  // set, not a timed-out result.
  run.run_deadline = std::chrono::steady_clock::now() + 500ms;
  auto outcome = run_bash_script(run);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().stopped);
}

}  // namespace
}  // namespace quarvel
