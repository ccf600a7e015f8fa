// Files dropped onto window "main" from another application, with a real drag under
// Xvfb: the page stays on its local origin and receives the paths as a window event,
// and the stand-in front-end shows them.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iostream>

#include "app/app_launch.hpp"
#include "app/x_desktop.hpp"
#include "support/test_env.hpp"

namespace quarvel::test {
namespace {

using namespace std::chrono_literals;

// A small window of the test process that offers file addresses when dragged, as a file
// manager does.
class FileDragSource {
 public:
  FileDragSource(XDesktop& desktop, int x, int y) : desktop_(desktop) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_screen(GTK_WINDOW(window_), gdk_display_get_default_screen(desktop.display()));
    gtk_window_set_default_size(GTK_WINDOW(window_), kSize, kSize);
    gtk_window_move(GTK_WINDOW(window_), x, y);
    GtkWidget* box = gtk_event_box_new();
    gtk_container_add(GTK_CONTAINER(window_), box);
    GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
    gtk_drag_source_set(box, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
    g_signal_connect(box, "drag-begin", G_CALLBACK(&FileDragSource::on_begin), this);
    g_signal_connect(box, "drag-data-get", G_CALLBACK(&FileDragSource::on_data_get), this);
    g_signal_connect(box, "drag-end", G_CALLBACK(&FileDragSource::on_end), this);
    gtk_widget_show_all(window_);
    x_ = x;
    y_ = y;
  }
  ~FileDragSource() { gtk_widget_destroy(window_); }

  bool shown() const {
    return desktop_.pump_until([&] { return gtk_widget_get_mapped(window_) != FALSE; }, 10s);
  }

  // Presses on the source, starts the drag within it, and goes to (x, y) in one motion: the
  // target hears of that position alone. A source sends a new position only once the target
  // has answered the last, and drops where the target last heard of, so positions on the
  // way would make the drop land short of (x, y) whenever the target answers late. Lingers
  // until the target has accepted, drops, and runs the loop until the drag has ended (the
  // target has fetched the data).
  bool drag_files_to(const std::vector<std::filesystem::path>& files, int x, int y) {
    uris_.clear();
    for (const auto& file : files) {
      gchar* uri = g_filename_to_uri(file.c_str(), nullptr, nullptr);
      uris_.emplace_back(uri);
      g_free(uri);
    }
    ended_ = false;
    context_ = nullptr;
    desktop_.move_pointer(x_ + kSize / 2, y_ + kSize / 2);
    desktop_.press_button(true);
    desktop_.move_pointer(x_ + kSize / 2 - 40, y_ + kSize / 2 + 10);  // past the drag threshold
    if (!desktop_.pump_until([&] { return context_ != nullptr; }, 20s)) return false;
    desktop_.jump_pointer(x, y);
    const bool accepted = desktop_.pump_until(
        [&] { return context_ != nullptr && gdk_drag_context_get_selected_action(context_) != 0; }, 20s);
    desktop_.press_button(false);
    return desktop_.pump_until([&] { return ended_; }, 20s) && accepted;
  }

 private:
  static constexpr int kSize = 200;

  static void on_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer self) {
    auto* source = static_cast<FileDragSource*>(self);
    std::vector<gchar*> uris;
    for (auto& uri : source->uris_) uris.push_back(uri.data());
    uris.push_back(nullptr);
    gtk_selection_data_set_uris(data, uris.data());
  }
  static void on_begin(GtkWidget*, GdkDragContext* context, gpointer self) {
    static_cast<FileDragSource*>(self)->context_ = context;
  }
  static void on_end(GtkWidget*, GdkDragContext*, gpointer self) {
    auto* source = static_cast<FileDragSource*>(self);
    source->ended_ = true;
    source->context_ = nullptr;
  }

  XDesktop& desktop_;
  GtkWidget* window_ = nullptr;
  int x_ = 0;
  int y_ = 0;
  std::vector<std::string> uris_;
  bool ended_ = false;
  GdkDragContext* context_ = nullptr;  // of the drag under way
};

std::filesystem::path make_file(const std::filesystem::path& file) {
  std::ofstream(file) << "notes\n";
  return file;
}

TEST(FileDropSmoke, DroppedFilesReachThePageWhichStaysOnItsLocalOrigin) {
  XvfbDisplay display;
  ASSERT_TRUE(display.started()) << "Xvfb did not start";
  const auto folder = make_temp_dir("dropped");
  const auto first = make_file(folder / "dropped notes 笔记.txt");
  const auto second = make_file(folder / "second#1.txt");
  const auto snapshot = make_temp_dir("snapshot") / "dropped.png";
  Launch app(display, "drop",
             {{"QUARVEL_TEST_PAGE_SCRIPT", app_fixture("drop_page.js").string()},
              {"QUARVEL_TEST_SNAPSHOT", snapshot.string()}});
  ASSERT_TRUE(app.process().started());
  auto listening = app.report().wait_for(
      [](const Json& line) { return line.contains("page") && line["page"].contains("listening"); }, kStartLimit);
  ASSERT_TRUE(listening) << app.diagnostics();
  const Json page = (*listening)["page"];
  ASSERT_EQ(page["href"], "quarvel://localhost/index.html");

  XDesktop desktop(display.name());
  ASSERT_TRUE(desktop.opened());
  const auto window = desktop.find_window("quarvel");
  ASSERT_TRUE(window) << "window \"main\" is not on the screen";
  const auto [left, top] = desktop.origin(*window);
  FileDragSource source(desktop, 1350, 100);  // beside window "main" (1280 wide)
  ASSERT_TRUE(source.shown());

  auto drop_report = [&](int n) {
    return app.report().wait_for(
        [n](const Json& line) { return line.contains("page") && line["page"].value("drop", 0) == n; }, 20s);
  };

  ASSERT_TRUE(source.drag_files_to({first}, 640, 420)) << "the drag did not end\n" << app.diagnostics();
  auto dropped = drop_report(1);
  ASSERT_TRUE(dropped) << "no dropped-files event reached the page\n" << app.diagnostics();
  const Json& one = (*dropped)["page"];
  EXPECT_EQ(one["event"]["event"], "quarvel://drag-drop");
  EXPECT_EQ(one["event"]["payload"]["paths"], Json::array({first.string()}));
  EXPECT_EQ(one["event"]["payload"]["position"], (Json{{"x", 640 - left}, {"y", 420 - top}}));
  EXPECT_EQ(one["href"], "quarvel://localhost/index.html");
  EXPECT_EQ(one["documentId"], page["documentId"]) << "the page was replaced";
  EXPECT_EQ(one["shown"], Json::array({first.string()})) << "the front-end lists the dropped file";

  // A second drop reaches the same document: the first one navigated nowhere.
  ASSERT_TRUE(source.drag_files_to({second, first}, 600, 500)) << app.diagnostics();
  dropped = drop_report(2);
  ASSERT_TRUE(dropped) << app.diagnostics();
  const Json& two = (*dropped)["page"];
  EXPECT_EQ(two["event"]["payload"]["paths"], Json::array({second.string(), first.string()}));
  EXPECT_EQ(two["documentId"], page["documentId"]);
  EXPECT_EQ(two["href"], "quarvel://localhost/index.html");
  EXPECT_EQ(two["shown"], Json::array({first.string(), second.string(), first.string()}));
  EXPECT_EQ(app.report().with("load").size(), 1u) << "one page load only\n" << app.diagnostics();

  auto shot = app.report().wait_for([](const Json& line) { return line.contains("snapshot"); }, 10s);
  if (shot && !shot->contains("error")) {
    const auto kept = std::filesystem::current_path() / "screenshots" / "dropped-files.png";
    std::filesystem::create_directories(kept.parent_path());
    std::filesystem::copy_file(snapshot, kept, std::filesystem::copy_options::overwrite_existing);
    std::cout << "screenshot after the drop: " << kept.string() << "\n";
  }

  app.process().send_signal(SIGTERM);
  EXPECT_EQ(app.process().wait_exit(kExitLimit), 0) << app.diagnostics();
  auto exit_line = app.report().with("exit");
  ASSERT_EQ(exit_line.size(), 1u) << app.diagnostics();
  EXPECT_EQ(exit_line[0]["opened"], Json::array()) << "nothing was handed to the system's opener";
}

}  // namespace
}  // namespace quarvel::test
