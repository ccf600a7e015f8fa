// The mode switch, unit-level and on the real executable.
#include "main/mode_switch.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace quarvel {
namespace {

// args include argv[0]; expected is the mode choose_process_mode must return for them.
struct ModeCase {
  std::vector<const char*> args;
  ProcessMode expected;
};

TEST(ModeSwitch, OnlyTheExactFirstArgumentSelectsAChildMode) {
  const std::vector<ModeCase> cases = {
      {{"quarvel"}, ProcessMode::application},
      {{"quarvel", "--quarvel-workflow"}, ProcessMode::workflow_child},
      {{"quarvel", "--quarvel-workflow", "--quarvel-evaluate-js", "x"}, ProcessMode::workflow_child},
      {{"quarvel", "--quarvel-evaluate-js"}, ProcessMode::javascript_child},
      {{"quarvel", "--quarvel-evaluate-js", "extra"}, ProcessMode::javascript_child},
      {{"quarvel", "--quarvel-pdf-text"}, ProcessMode::pdf_child},
      {{"quarvel", "--quarvel-pdf-text", "--quarvel-workflow"}, ProcessMode::pdf_child},
      {{"quarvel", "--quarvel-pdf"}, ProcessMode::application},
      {{"quarvel", "--quarvel-image-decode"}, ProcessMode::image_child},
      {{"quarvel", "--quarvel-image-decode", "--quarvel-pdf-text"}, ProcessMode::image_child},
      {{"quarvel", "--quarvel-image"}, ProcessMode::application},
      {{"quarvel", "--QUARVEL-WORKFLOW"}, ProcessMode::application},
      {{"quarvel", "--quarvel-workflow="}, ProcessMode::application},
      {{"quarvel", "--quarvel-evaluate-jsx"}, ProcessMode::application},
      {{"quarvel", " --quarvel-workflow"}, ProcessMode::application},
      {{"quarvel", "other", "--quarvel-workflow"}, ProcessMode::application},
      {{"quarvel", ""}, ProcessMode::application},
  };
  // Only argv[1] is compared, and exactly: a later flag, changed case, a suffix, a leading space
  // or an empty argument all leave the application mode, e.g. {"quarvel", "other",
  // "--quarvel-workflow"} is application.
  for (const auto& c : cases) {
    std::string shown;
    // Brackets make empty and space-padded arguments visible in a failure message.
    for (auto* a : c.args) shown += std::string("[") + a + "]";
    EXPECT_EQ(choose_process_mode(static_cast<int>(c.args.size()), c.args.data()), c.expected) << shown;
  }
}

// Runs the real executable with the given arguments and empty stdin.
struct Outcome {
  int exit_code;
  std::string out;
};

Outcome run_quarvel(const std::string& args, const std::string& env = "") {
  // env -u removes display variables, timeout 20 ends a hung start, stdin is empty and stderr is
  // dropped, so only stdout is captured.
  std::string cmd = "env " + env + " timeout 20 " + test::quarvel_exe().string() + " " + args + " </dev/null 2>/dev/null";
  FILE* pipe = popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf{};
  while (auto n = fread(buf.data(), 1, buf.size(), pipe)) out.append(buf.data(), n);
  int status = pclose(pipe);
  // A child ended by a signal gives -1, which matches none of the expected codes.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(ModeSwitch, ChildModesOfTheRealExecutableAnswerOneLineAndExitZero) {
  // "--quarvel-workflow --other" shows arguments after the flag do not change the mode.
  for (const char* args : {"--quarvel-workflow", "--quarvel-evaluate-js", "--quarvel-workflow --other"}) {
    auto outcome = run_quarvel(args);
    EXPECT_EQ(outcome.exit_code, 0) << args;
    // Even with empty stdin each mode writes something; only its first and last characters are
    // checked, for a JSON object ending in a newline.
    ASSERT_FALSE(outcome.out.empty()) << args;
    EXPECT_EQ(outcome.out.front(), '{') << args;
    EXPECT_EQ(outcome.out.back(), '\n') << args;
  }
}

// Without a display the application mode cannot start: it ends with 101 and writes
// nothing on stdout, which tells it apart from a child mode without a window.
TEST(ModeSwitch, OtherArgumentsOfTheRealExecutableStartTheApplication) {
  for (const char* args : {"", "--QUARVEL-WORKFLOW", "--quarvel-evaluate-jsx", "other --quarvel-workflow",
                           "--quarvel-pdf-textx", "--quarvel-image-decodex"}) {
    // Unsetting both display variables is what makes the application mode fail to start here.
    auto outcome = run_quarvel(args, "-u DISPLAY -u WAYLAND_DISPLAY");
    EXPECT_EQ(outcome.exit_code, 101) << "[" << args << "]";
    EXPECT_EQ(outcome.out, "") << "[" << args << "]";
  }
}

}  // namespace
}  // namespace quarvel
