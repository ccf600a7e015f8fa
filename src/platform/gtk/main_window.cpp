/*
 * Builds the GtkWindow that holds the web view and keeps a WindowStateTracker current from
 * configure and window-state events, so that current_state can give the geometry to save at exit.
 * apply_saved_state runs on the UI thread before the first show. Both it and current_state fit the
 * geometry to the work area of the monitor that shows most of the window, falling back to the
 * primary or first monitor. show and set_focus go through the UI queue. A close request only calls
 * on_close and leaves the window in place.
 */
#include "platform/gtk/main_window.hpp"

#include <algorithm>
#include <cstdint>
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

ScreenArea work_area_of(GdkMonitor* monitor) {
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return ScreenArea{area.x, area.y, area.width, area.height};
}

// The monitor that shows most of a window of this size at this place, or nothing when
// none shows any of it. In 64 bits: a saved size may be anything.
GdkMonitor* monitor_showing(GdkDisplay* display, int x, int y, std::int64_t width, std::int64_t height) {
  GdkMonitor* best = nullptr;
  std::int64_t best_area = 0;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    // The overlap with each monitor is clamped on both axes. For a 400 by 300 window at x 1800
    // over monitors spanning 0 to 1920 and 1920 to 3840, the first overlaps 120 by 300 = 36000 and
    // the second 280 by 300 = 84000, so the second wins.
    const std::int64_t left = std::max<std::int64_t>(x, geometry.x);
    const std::int64_t right = std::min<std::int64_t>(x + width, std::int64_t{geometry.x} + geometry.width);
    const std::int64_t top = std::max<std::int64_t>(y, geometry.y);
    const std::int64_t bottom = std::min<std::int64_t>(y + height, std::int64_t{geometry.y} + geometry.height);
    if (right <= left || bottom <= top) continue;
    const std::int64_t area = (right - left) * (bottom - top);
    // Strictly greater, so on a tie the earlier monitor stays. Monitors with no overlap are
    // skipped and leave best null.
    if (area > best_area) {
      best = monitor;
      best_area = area;
    }
  }
  return best;
}

// The primary monitor, else the first; nothing on a display without monitors.
GdkMonitor* default_monitor(GdkDisplay* display) {
  if (GdkMonitor* primary = gdk_display_get_primary_monitor(display)) return primary;
  return gdk_display_get_n_monitors(display) > 0 ? gdk_display_get_monitor(display, 0) : nullptr;
}

template <class Fn>
gboolean guarded(Fn fn) {
  // Catches std::exception so that none crosses into GTK's C signal emission. Returning FALSE lets
  // other handlers of the event run as well.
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
  // Takes ownership of the new toplevel's reference. The destructor releases it with
  // g_object_unref after disconnecting every handler that has this object as data.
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
  // Both run through the UI queue so they may be called from any thread. The observer hears the
  // step after GTK has been asked.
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
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  // A saved position counts only while some monitor still shows part of the window;
  // either way the window must fit the work area of the monitor it opens on.
  GdkMonitor* showing = monitor_showing(display, saved.x, saved.y, std::max<std::int64_t>(saved.width, min_width_),
                                        std::max<std::int64_t>(saved.height, min_height_));
  // When no monitor shows the saved position, the window opens on the primary or first monitor,
  // and only the size is fitted to it.
  GdkMonitor* monitor = showing != nullptr ? showing : default_monitor(display);
  const WindowState fitted = monitor != nullptr ? fit_into_area(saved, work_area_of(monitor)) : saved;

  // A saved size of zero on either axis keeps the configured default size. Otherwise the size is
  // raised to the minimums, so a saved width of 200 with min_width 320 opens 320 wide.
  const bool sized = fitted.width > 0 && fitted.height > 0;
  const int width = std::max(static_cast<int>(fitted.width), min_width_);
  const int height = std::max(static_cast<int>(fitted.height), min_height_);
  if (sized) gtk_window_set_default_size(window_, width, height);
  // Only a position that some monitor shows is applied; otherwise no move is made.
  const bool placed = showing != nullptr;
  if (placed) gtk_window_move(window_, fitted.x, fitted.y);
  if (saved.maximized) gtk_window_maximize(window_);

  // The tracker is rebuilt from what was actually applied, so a position or size that was not
  // applied is not saved back at exit.
  WindowState applied = tracker_.state();
  if (sized) {
    applied.width = static_cast<unsigned>(width);
    applied.height = static_cast<unsigned>(height);
  }
  if (placed) {
    applied.x = fitted.x;
    applied.y = fitted.y;
    applied.prev_x = fitted.prev_x;
    applied.prev_y = fitted.prev_y;
  }
  tracker_ = WindowStateTracker(applied);
  tracker_.flags(saved.maximized, false, false);
}

// Without a window manager no configure event may ever arrive; read the window itself.
void MainWindow::take_live_geometry() {
  // Only a realized window in normal state is read, so the geometry of a maximized, fullscreen or
  // iconified window never replaces the normal geometry that is saved. Both the tracker's flags
  // and GDK's own state are checked.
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
  WindowState state = tracker_.with(gtk_widget_get_visible(GTK_WIDGET(window_)), gtk_window_get_decorated(window_));
  // Never keep a geometry that would not fit the screen at the next start.
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* monitor = monitor_showing(display, state.x, state.y, state.width, state.height);
  if (monitor == nullptr) monitor = default_monitor(display);
  return monitor != nullptr ? fit_into_area(state, work_area_of(monitor)) : state;
}

gboolean MainWindow::on_configure(GtkWidget*, GdkEventConfigure*, gpointer self) {
  return guarded([self] { static_cast<MainWindow*>(self)->take_live_geometry(); });
}

gboolean MainWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  return guarded([self, event] {
    auto* window = static_cast<MainWindow*>(self);
    const auto state = event->new_window_state;
    // Each event replaces all three flags from the new state, not only the bits that changed.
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
