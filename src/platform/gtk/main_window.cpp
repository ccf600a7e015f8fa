#include "platform/gtk/main_window.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace quarvel {
namespace {

WindowState initial_state(const ShellWindowConfig& config) {
  WindowState state;
  state.width = static_cast<unsigned>(config.width);
  state.height = static_cast<unsigned>(config.height);
  state.decorated = config.decorations;
  return state;
}

// A saved position counts only while some monitor still shows part of the window.
bool lies_on_a_monitor(GtkWindow* window, int x, int y, int width, int height) {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  const GdkRectangle area{x, y, width, height};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle monitor{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &monitor);
    if (gdk_rectangle_intersect(&area, &monitor, nullptr)) return true;
  }
  return false;
}

template <class Fn>
gboolean guarded(Fn fn) {
  try {
    fn();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "quarvel: a window event failed: %s\n", error.what());
  }
  return FALSE;
}

}  // namespace

MainWindow::MainWindow(UiQueue& ui, const ShellWindowConfig& config, GtkWidget* content,
                       std::function<void()> on_close)
    : ui_(ui),
      label_(config.label),
      min_width_(config.min_width),
      min_height_(config.min_height),
      window_(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL))),
      on_close_(std::move(on_close)),
      tracker_(initial_state(config)) {
  g_object_ref_sink(window_);
  gtk_window_set_title(window_, config.title.c_str());
  gtk_window_set_default_size(window_, config.width, config.height);
  gtk_window_set_resizable(window_, config.resizable);
  gtk_window_set_decorated(window_, config.decorations);
  if (config.min_width > 0 || config.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = config.min_width;
    hints.min_height = config.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window_), content);
  gtk_widget_show(content);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&MainWindow::on_configure), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&MainWindow::on_state), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(&MainWindow::on_delete), this);
  // WebKitGTK binds no zoom keys of its own, so with zoom shortcuts off nothing is added.
  if (config.visible_when_created) gtk_widget_show(GTK_WIDGET(window_));
}

MainWindow::~MainWindow() {
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_unref(window_);
}

Status MainWindow::show() {
  return ui_.run([this] {
    gtk_widget_show(GTK_WIDGET(window_));
    if (observer_) observer_("show");
  });
}

Status MainWindow::set_focus() {
  return ui_.run([this] {
    gtk_window_present(window_);
    if (observer_) observer_("focus");
  });
}

void MainWindow::apply_saved_state(const WindowState& saved) {
  const int width = std::max(static_cast<int>(std::min(saved.width, 1u << 20)), min_width_);
  const int height = std::max(static_cast<int>(std::min(saved.height, 1u << 20)), min_height_);
  if (saved.width > 0 && saved.height > 0) gtk_window_set_default_size(window_, width, height);
  const bool placed = lies_on_a_monitor(window_, saved.x, saved.y, width, height);
  if (placed) gtk_window_move(window_, saved.x, saved.y);
  if (saved.maximized) gtk_window_maximize(window_);

  WindowState applied = tracker_.state();
  applied.width = static_cast<unsigned>(width);
  applied.height = static_cast<unsigned>(height);
  if (placed) {
    applied.x = saved.x;
    applied.y = saved.y;
    applied.prev_x = saved.prev_x;
    applied.prev_y = saved.prev_y;
  }
  tracker_ = WindowStateTracker(applied);
  tracker_.flags(saved.maximized, false, false);
}

// Without a window manager no configure event may ever arrive; read the window itself.
void MainWindow::take_live_geometry() {
  if (!gtk_widget_get_realized(GTK_WIDGET(window_)) || !tracker_.in_normal_state()) return;
  constexpr auto kNotNormal = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_ICONIFIED;
  if ((gdk_window_get_state(gtk_widget_get_window(GTK_WIDGET(window_))) & kNotNormal) != 0) return;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(window_, &x, &y);
  gtk_window_get_size(window_, &width, &height);
  tracker_.geometry(x, y, width, height);
}

WindowState MainWindow::current_state() {
  take_live_geometry();
  return tracker_.with(gtk_widget_get_visible(GTK_WIDGET(window_)), gtk_window_get_decorated(window_));
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  return guarded([self] { static_cast<MainWindow*>(self)->take_live_geometry(); });
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  return guarded([self, event] {
    auto* window = static_cast<MainWindow*>(self);
    const auto state = event->new_window_state;
    window->tracker_.flags((state & GDK_WINDOW_STATE_MAXIMIZED) != 0, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0,
                           (state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  });
}

gboolean MainWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  guarded([self] {
    auto* window = static_cast<MainWindow*>(self);
    if (window->on_close_) window->on_close_();
  });
  // The window stays until the process ends, so its state can still be read at exit.
  return TRUE;
}

}  // namespace quarvel
