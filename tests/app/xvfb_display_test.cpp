// The tests' X server ends as a server should, leaving no socket behind: a killed one leaves
// its socket in /tmp/.X11-unix, one per smoke test run.
#include "app/xvfb_display.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace quarvel {
namespace {

TEST(XvfbDisplay, EndsRemovingItsSocket) {
  std::optional<test::XvfbDisplay> display(std::in_place);
  ASSERT_TRUE(display->started()) << "Xvfb did not start";
  const std::string number = display->name().substr(1);
  const std::filesystem::path socket = "/tmp/.X11-unix/X" + number;
  ASSERT_TRUE(std::filesystem::exists(socket));
  display.reset();
  EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace quarvel
