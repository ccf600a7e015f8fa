// Start-up failures are final: one message on standard error, exit code 101, no window.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <system_error>

#include "app/app_launch.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

constexpr std::string_view kHttpsRule = "账户服务必须使用 HTTPS，开发时仅允许本机 HTTP";

// The line of the output that starts with `prefix`, or nothing.
std::optional<std::string> line_starting(const std::string& output, std::string_view prefix) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(prefix)) return line;
  }
  return std::nullopt;
}

struct FailingStart {
  const char* name;
  test::Environment environment;
  std::string message_prefix;
  std::string message_end;
};

TEST(StartFailure, EndsWithCode101AndItsMessageWithoutAWindow) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  const auto blocker = test::make_temp_dir("blocked") / "a-file";
  std::ofstream(blocker) << "not a folder";

  const FailingStart cases[] = {
      // The set-up step fails: the profile folder cannot be created below a file.
      {"profile-below-a-file",
       {{"QUARVEL_PROFILE_DIR", (blocker / "profile").string()}},
       "Quarvel: the window shell could not be set up: the set-up hook failed: ",
       std::make_error_code(std::errc::not_a_directory).message()},
      // Building the application fails: there is no display to open.
      {"no-display", {{"DISPLAY", ":65000"}}, "无法启动Quarvel: ", "cannot open the display"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Launch app(display, c.name, c.environment);
    EXPECT_EQ(app.process().wait_exit(test::kStartLimit), 101) << app.diagnostics();
    auto message = line_starting(app.process().log(), c.message_prefix);
    ASSERT_TRUE(message) << app.diagnostics();
    EXPECT_TRUE(message->ends_with(c.message_end)) << *message;
    EXPECT_TRUE(app.report().with("ready").empty()) << app.diagnostics();
    EXPECT_TRUE(app.report().with("window").empty()) << "no window was shown";
  }
}

TEST(StartFailure, AnAccountServiceBaseWithoutHttpsEndsWith101AndTheRule) {
  const std::string base = "http://example.com/";
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  test::Launch app(display, "plain-http-base", {{"QUARVEL_SERVICE_BASE", base}});
  EXPECT_EQ(app.process().wait_exit(test::kStartLimit), 101) << app.diagnostics();
  auto message = line_starting(app.process().log(), "Quarvel: the window shell could not be set up: ");
  ASSERT_TRUE(message) << app.diagnostics();
  EXPECT_TRUE(message->ends_with(kHttpsRule)) << *message;
}

}  // namespace
}  // namespace quarvel
