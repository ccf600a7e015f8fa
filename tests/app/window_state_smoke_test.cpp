// ".window-state.json" across real starts and ordinary exits: the saved size, position
// and maximized state are applied at start and written back at exit.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <filesystem>

#include "app/app_launch.hpp"
#include "platform/window_state.hpp"
#include "support/test_env.hpp"

namespace quarvel {
namespace {

// Starts the application with `saved` as the stored state of window "main", waits until
// the page is up and the window revealed, then ends it as a user would.
struct Outcome {
  Json inner;          // the web view's size as the page saw it
  WindowState stored;  // what the exit wrote
};

std::optional<Outcome> start_and_exit(const test::XvfbDisplay& display, const WindowState& saved,
                                      std::string& diagnostics) {
  const auto state_file = window_state_path().value();
  if (!write_window_states(state_file, {{"main", saved}, {"other", WindowState{}}})) return std::nullopt;
  test::Launch app(display, "window-state",
                   {{"QUARVEL_TEST_PAGE_SCRIPT", test::app_fixture("window_size_page.js").string()}});
  auto inner = app.report().wait_for([](const Json& line) { return line.contains("page"); }, test::kStartLimit);
  auto shown = app.report().wait_for([](const Json& line) { return line.value("window", "") == "show"; },
                                     test::kStartLimit);
  app.process().send_signal(SIGTERM);
  const auto exit_code = app.process().wait_exit(test::kExitLimit);
  diagnostics = app.diagnostics();
  if (!inner || !shown || exit_code != 0) return std::nullopt;
  const auto states = read_window_states(state_file);
  if (!states.contains("main") || !states.contains("other")) return std::nullopt;
  return Outcome{(*inner)["page"]["inner"], states.at("main")};
}

TEST(WindowStateSmoke, MaximizedSizeAndPositionSurviveAnOrdinaryExit) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  std::string diagnostics;

  // Maximized at the last exit: it opens maximized again and keeps the size it returns to.
  const WindowState maximized{1000, 700, 40, 30, 12, 14, true, true, true, false};
  auto first = start_and_exit(display, maximized, diagnostics);
  ASSERT_TRUE(first) << diagnostics;
  EXPECT_TRUE(first->stored.maximized);
  EXPECT_EQ(first->stored.width, 1000u);
  EXPECT_EQ(first->stored.height, 700u);
  EXPECT_EQ(first->stored.x, 40);
  EXPECT_EQ(first->stored.y, 30);
  EXPECT_TRUE(first->stored.visible);

  // A normal window opens at its saved place and size, never below the minimum size.
  const WindowState small{500, 300, 20, 10, 0, 0, false, true, true, false};
  auto second = start_and_exit(display, small, diagnostics);
  ASSERT_TRUE(second) << diagnostics;
  EXPECT_EQ(second->inner, (Json{{"width", 960}, {"height", 640}})) << diagnostics;
  EXPECT_FALSE(second->stored.maximized);
  EXPECT_EQ(second->stored.width, 960u);
  EXPECT_EQ(second->stored.height, 640u);
  EXPECT_EQ(second->stored.x, 20);
  EXPECT_EQ(second->stored.y, 10);
}

TEST(WindowStateSmoke, ASavedGeometryOutsideTheScreenIsFittedIntoItAndNeverSavedBack) {
  test::XvfbDisplay display;  // one monitor of 1600x1200, no window manager: all of it is work area
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  std::string diagnostics;

  // A size no screen has once made the web process grow by gigabytes, and the exit
  // wrote it back, so that every later start failed too.
  const WindowState huge{4294967295u, 4294967295u, 0, 0, 0, 0, false, true, true, false};
  auto first = start_and_exit(display, huge, diagnostics);
  ASSERT_TRUE(first) << diagnostics;
  EXPECT_EQ(first->inner, (Json{{"width", 1600}, {"height", 1200}})) << diagnostics;
  EXPECT_EQ(first->stored.width, 1600u);
  EXPECT_EQ(first->stored.height, 1200u);
  EXPECT_EQ(first->stored.x, 0);
  EXPECT_EQ(first->stored.y, 0);

  const WindowState large{20000, 20000, 300, 200, 0, 0, false, true, true, false};
  auto second = start_and_exit(display, large, diagnostics);
  ASSERT_TRUE(second) << diagnostics;
  EXPECT_EQ(second->inner, (Json{{"width", 1600}, {"height", 1200}})) << diagnostics;
  EXPECT_EQ(second->stored.width, 1600u);
  EXPECT_EQ(second->stored.height, 1200u);
  EXPECT_EQ(second->stored.x, 0);
  EXPECT_EQ(second->stored.y, 0);

  // A window hanging over the screen's edge is moved back onto it.
  const WindowState overhanging{1000, 700, 1200, 1000, 0, 0, false, true, true, false};
  auto third = start_and_exit(display, overhanging, diagnostics);
  ASSERT_TRUE(third) << diagnostics;
  EXPECT_EQ(third->inner, (Json{{"width", 1000}, {"height", 700}})) << diagnostics;
  EXPECT_EQ(third->stored.x, 600);
  EXPECT_EQ(third->stored.y, 500);
}

TEST(WindowStateSmoke, AStateFileThatIsNoRegularFileDoesNotHoldUpTheStart) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  const auto state_file = window_state_path().value();
  std::filesystem::create_directories(state_file.parent_path());
  // A FIFO once blocked the start for good; a link to /dev/zero ate gigabytes.
  for (const char* kind : {"fifo", "link to /dev/zero"}) {
    std::filesystem::remove(state_file);
    if (std::string_view(kind) == "fifo") {
      ASSERT_EQ(::mkfifo(state_file.c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", state_file);
    }
    test::Launch app(display, "window-state-special",
                     {{"QUARVEL_TEST_PAGE_SCRIPT", test::app_fixture("window_size_page.js").string()}});
    auto inner = app.report().wait_for([](const Json& line) { return line.contains("page"); }, test::kStartLimit);
    ASSERT_TRUE(inner) << kind << "\n" << app.diagnostics();
    EXPECT_EQ((*inner)["page"]["inner"], (Json{{"width", 1280}, {"height", 840}})) << kind << ": the default size";
    app.process().send_signal(SIGTERM);
    EXPECT_EQ(app.process().wait_exit(test::kExitLimit), 0) << kind << "\n" << app.diagnostics();
  }
}

}  // namespace
}  // namespace quarvel
