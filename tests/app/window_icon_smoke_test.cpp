// The application's icon on its real window under Xvfb: what a task bar or window
// switcher reads (_NET_WM_ICON) is the committed icons/icon.png, pixel for pixel.
#include <gtest/gtest.h>

#include <csignal>

#include "app/app_launch.hpp"
#include "app/x_desktop.hpp"
#include "main/frontend_files.hpp"
#include "platform/gtk/window_icon.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// The ARGB pixels of the committed PNG, as _NET_WM_ICON carries them.
std::vector<unsigned long> argb_of(GdkPixbuf* pixbuf) {
  // Pixels are addressed through the rowstride rather than width times channels, because a
  // pixbuf's rows may be padded.
  std::vector<unsigned long> pixels;
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const guchar* data = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const guchar* p = data + y * stride + x * channels;
      // A three-channel pixbuf has no alpha, so it counts as opaque: a pure red pixel becomes
      // 0xffff0000.
      const unsigned long alpha = channels == 4 ? p[3] : 0xff;
      pixels.push_back(alpha << 24 | static_cast<unsigned long>(p[0]) << 16 | static_cast<unsigned long>(p[1]) << 8 |
                       p[2]);
    }
  }
  return pixels;
}

TEST(WindowIconSmoke, MainWindowCarriesTheCommittedIcon) {
  const auto png = source_dir() / "icons/icon.png";
  // The embedded bytes must equal the file on disk before any pixels are compared.
  EXPECT_EQ(window_icon_png(), read_file(png)) << "the program embeds icons/icon.png";
  GError* error = nullptr;
  GdkPixbuf* expected = gdk_pixbuf_new_from_file(png.c_str(), &error);
  ASSERT_NE(expected, nullptr) << error->message;
  EXPECT_EQ(gdk_pixbuf_get_width(expected), 256);
  EXPECT_EQ(gdk_pixbuf_get_height(expected), 256);
  const auto expected_pixels = argb_of(expected);
  // expected_pixels is a vector of its own, so the pixbuf can be released before the window is
  // examined.
  g_object_unref(expected);

  XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  Launch app(display, "icon");
  ASSERT_TRUE(app.process().started());
  // Waits for the report of the window being shown, so the search below does not start before the
  // window exists.
  ASSERT_TRUE(app.report().wait_for([](const Json& line) { return line.value("window", "") == "show"; }, kStartLimit))
      << app.diagnostics();

  XDesktop desktop(display.name());
  ASSERT_TRUE(desktop.opened());
  std::optional<unsigned long> window;
  // The assignment inside the lambda keeps the last result, so window holds the found id once
  // pump_until returns true.
  ASSERT_TRUE(desktop.pump_until([&] { return (window = desktop.find_window("quarvel")).has_value(); }, 10s));
  const auto icon = desktop.cardinal_property(*window, "_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u) << "window \"main\" has no icon";
  // One or more images, each its width, its height and its pixels.
  bool found = false;
  // For example, a 16x16 image followed by a 256x256 one: the first takes 2 + 256 values, so the
  // second image's width is read at 258.
  for (std::size_t at = 0; at + 2 <= icon.size();) {
    const auto width = icon[at], height = icon[at + 1];
    // Stops a truncated list before the slice below reads past its end.
    ASSERT_LE(at + 2 + width * height, icon.size());
    if (width == 256 && height == 256) {
      const std::vector<unsigned long> pixels(icon.begin() + static_cast<std::ptrdiff_t>(at + 2),
                                              icon.begin() + static_cast<std::ptrdiff_t>(at + 2 + width * height));
      found = true;
      EXPECT_TRUE(pixels == expected_pixels) << "the 256x256 icon differs from icons/icon.png";
    }
    at += 2 + width * height;
  }
  EXPECT_TRUE(found) << "no 256x256 image among the window's icons";

  // SIGTERM is the ordinary way out, so the exit code must be 0.
  app.process().send_signal(SIGTERM);
  EXPECT_EQ(app.process().wait_exit(kExitLimit), 0) << app.diagnostics();
}

}  // namespace
}  // namespace quarvel::test
