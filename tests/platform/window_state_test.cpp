// ".window-state.json": its exact form, tolerant reading, and how a window's life is followed.
#include "platform/window_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <optional>

#include "support/test_env.hpp"

namespace quarvel {
namespace {

using namespace std::chrono_literals;

// Fields are written in a fixed order with a two-space indent and no trailing newline. The second
// entry is a default WindowState, and writing into "new-folder", which does not exist yet, shows
// that write_window_states creates the missing folder before the round trip compares the maps.
TEST(WindowStateFile, IsPrettyPrintedWithTheFieldsInTheirOrderAndRoundTrips) {
  WindowStates states;
  // The fields go in the order the rendered text shows: width, height, x, y, prev_x, prev_y,
  // maximized, visible, decorated, fullscreen.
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

// Only "main" survives the parse: "negative" has a width of -1, which the unsigned width cannot
// hold, "short" lacks most fields, and "text" is not an object. A broken or non-object text, or a
// missing file, yields an empty map.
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

// Runs the read on a thread of its own, so that a read that blocks fails the test
// instead of hanging it; `unblock` ends such a read.
std::optional<WindowStates> read_within(const std::filesystem::path& file, const std::function<void()>& unblock) {
  // The file is captured by value, so the thread keeps its own copy of the path.
  auto reading = std::async(std::launch::async, [file] { return read_window_states(file); });
  if (reading.wait_for(5s) == std::future_status::ready) return reading.get();
  // When the read is still running after 5 s, unblock ends it and the wait lets the thread finish
  // before returning; nullopt then marks a read that blocked.
  unblock();
  reading.wait();
  return std::nullopt;
}

TEST(WindowStateFile, ReadsOnlyASmallRegularFile) {
  const auto folder = test::make_temp_dir("special");
  const std::string entry =
      R"({"main":{"width":900,"height":700,"x":1,"y":2,"prev_x":3,"prev_y":4,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})";
  const auto write = [](const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  };

  // A FIFO without a writer would block the start for good.
  const auto fifo = folder / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Opening the FIFO for writing without blocking and closing it at once gives a reader stuck on
  // it an end of file.
  auto from_fifo = read_within(fifo, [&] { ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)); });
  ASSERT_TRUE(from_fifo.has_value()) << "reading a FIFO blocked";
  EXPECT_TRUE(from_fifo->empty());

  // A link to a device is not followed into it; a link to a regular file is.
  const auto to_zero = folder / "zero.json";
  // /dev/zero never ends and unblock does nothing, so this read has to finish on its own within 5
  // s and give an empty map, without following the link into the device.
  std::filesystem::create_symlink("/dev/zero", to_zero);
  auto from_zero = read_within(to_zero, [] {});
  ASSERT_TRUE(from_zero.has_value()) << "reading /dev/zero did not end";
  EXPECT_TRUE(from_zero->empty());
  const auto regular = folder / "regular.json";
  write(regular, entry);
  const auto to_regular = folder / "link.json";
  std::filesystem::create_symlink(regular, to_regular);
  EXPECT_EQ(read_window_states(to_regular).size(), 1u);
  EXPECT_TRUE(read_window_states(folder).empty()) << "a folder";

  // At most 64 KiB: exactly that much is read, one byte more is not.
  const auto padded = [&](std::size_t size) { return entry + std::string(size - entry.size(), ' '); };
  write(regular, padded(64 * 1024));
  EXPECT_EQ(read_window_states(regular).size(), 1u);
  write(regular, padded(64 * 1024 + 1));
  EXPECT_TRUE(read_window_states(regular).empty());
}

// Sizes are clamped to the area and positions pulled inside it. Over the edges, x becomes 1600 -
// 1000 = 600 and y becomes 1200 - 700 = 500, with prev_x 1500 and prev_y 1100 pulled the same way.
// The far-away x of 2147483647 ends at 1600 - 800 = 800, and the largest unsigned size becomes the
// full 1600 by 1200.
TEST(WindowStateFit, KeepsTheWindowInsideTheWorkArea) {
  struct Case {
    const char* name;
    WindowState saved;
    ScreenArea area;
    unsigned width, height;
    int x, y, prev_x, prev_y;
  };
  const ScreenArea screen{0, 0, 1600, 1200};
  // The second area begins at x 1600 and y 24, so a saved x of 100 and y of 0 move to 1600 and 24,
  // while the saved prev_x 1700 and prev_y 30 already lie inside and stay.
  const ScreenArea second{1600, 24, 1920, 1056};  // a monitor to the right, below a panel
  const Case cases[] = {
      {"fits as it is", {1000, 700, 40, 30, 12, 14}, screen, 1000, 700, 40, 30, 12, 14},
      {"largest unsigned size", {4294967295u, 4294967295u, 0, 0, 0, 0}, screen, 1600, 1200, 0, 0, 0, 0},
      {"larger than the screen", {20000, 20000, 300, 200, 0, 0}, screen, 1600, 1200, 0, 0, 0, 0},
      {"over the right and bottom edges", {1000, 700, 1200, 1000, 1500, 1100}, screen, 1000, 700, 600, 500, 600, 500},
      {"above and left of the screen", {800, 600, -5000, -40, -1, 0}, screen, 800, 600, 0, 0, 0, 0},
      {"far away", {800, 600, 2147483647, -2147483647 - 1, 0, 0}, screen, 800, 600, 800, 0, 0, 0},
      {"on a second monitor", {1000, 700, 100, 0, 1700, 30}, second, 1000, 700, 1600, 24, 1700, 30},
      {"an empty size stays empty", {0, 0, 10, 10, 0, 0}, screen, 0, 0, 10, 10, 0, 0},
  };
  for (const auto& c : cases) {
    const WindowState fitted = fit_into_area(c.saved, c.area);
    EXPECT_EQ(fitted.width, c.width) << c.name;
    EXPECT_EQ(fitted.height, c.height) << c.name;
    EXPECT_EQ(fitted.x, c.x) << c.name;
    EXPECT_EQ(fitted.y, c.y) << c.name;
    EXPECT_EQ(fitted.prev_x, c.prev_x) << c.name;
    EXPECT_EQ(fitted.prev_y, c.prev_y) << c.name;
  }
}

// Each new normal geometry moves the last position into prev_x and prev_y, here 100 and 50.
// Geometry reported while maximized or minimized is ignored, and so is an empty size. with() sets
// visible and decorated, while maximized comes from the flags last given, here false.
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
