// ".window-state.json": its exact form, tolerant reading, and how a window's life is followed.
#include "platform/window_state.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/test_env.hpp"

namespace quarvel {
namespace {

TEST(WindowStateFile, IsPrettyPrintedWithTheFieldsInTheirOrderAndRoundTrips) {
  WindowStates states;
  states["main"] = WindowState{1280, 840, -8, 30, 12, 14, true, true, true, false};
  EXPECT_EQ(render_window_states(states),
            "{\n"
            "  \"main\": {\n"
            "    \"width\": 1280,\n"
            "    \"height\": 840,\n"
            "    \"x\": -8,\n"
            "    \"y\": 30,\n"
            "    \"prev_x\": 12,\n"
            "    \"prev_y\": 14,\n"
            "    \"maximized\": true,\n"
            "    \"visible\": true,\n"
            "    \"decorated\": true,\n"
            "    \"fullscreen\": false\n"
            "  }\n"
            "}");

  const auto file = test::make_temp_dir("state") / "new-folder" / kWindowStateFileName;
  states["other"] = WindowState{};
  ASSERT_TRUE(write_window_states(file, states)) << "the folder is created";
  EXPECT_EQ(read_window_states(file), states);
}

TEST(WindowStateFile, KeepsOnlyCompleteEntriesOfTheRightTypes) {
  const std::string complete =
      R"({"width":900,"height":700,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})";
  const auto states = parse_window_states(std::string("{") + R"("main":)" + complete +
                                          R"(,"negative":{"width":-1,"height":700,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false})" +
                                          R"(,"short":{"width":900,"height":700})" + R"(,"text":"main"})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main").width, 900u);
  EXPECT_EQ(states.at("main").prev_y, 4);

  for (const char* broken : {"", "[]", "{\"main\":", "null"}) {
    EXPECT_TRUE(parse_window_states(broken).empty()) << broken;
  }
  EXPECT_TRUE(read_window_states(test::make_temp_dir("none") / "missing.json").empty());
}

TEST(WindowStateTracker, KeepsTheNormalGeometryWhileMaximizedAndRemembersTheLastPosition) {
  WindowStateTracker tracker(WindowState{1280, 840, 0, 0, 0, 0, false, false, true, false});
  tracker.geometry(100, 50, 1000, 700);
  tracker.geometry(120, 60, 1000, 700);
  EXPECT_EQ(tracker.state().x, 120);
  EXPECT_EQ(tracker.state().prev_x, 100);
  EXPECT_EQ(tracker.state().prev_y, 50);

  tracker.flags(true, false, false);
  tracker.geometry(0, 0, 1920, 1080);  // the maximized geometry is not kept
  EXPECT_TRUE(tracker.state().maximized);
  EXPECT_EQ(tracker.state().width, 1000u);
  EXPECT_EQ(tracker.state().x, 120);

  tracker.flags(false, false, true);  // minimized
  tracker.geometry(-32000, -32000, 160, 28);
  EXPECT_EQ(tracker.state().x, 120);

  tracker.flags(false, false, false);
  tracker.geometry(120, 60, 0, 0);  // an empty size says nothing
  EXPECT_EQ(tracker.state().width, 1000u);

  const auto written = tracker.with(true, false);
  EXPECT_TRUE(written.visible);
  EXPECT_FALSE(written.decorated);
  EXPECT_FALSE(written.maximized);
}

}  // namespace
}  // namespace quarvel
