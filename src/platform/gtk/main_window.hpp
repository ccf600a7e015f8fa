#pragma once
// Window "main": a GtkWindow around the web view, created hidden with its configured
// size limits, following its own size, position and maximized state for the window
// state file. show and set_focus may be called from any thread.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/gtk/gtk_headers.hpp"
#include "platform/gtk/ui_queue.hpp"
#include "platform/shell_config.hpp"
#include "platform/window_handle.hpp"
#include "platform/window_state.hpp"

namespace quarvel {

class MainWindow : public WindowHandle {
 public:
  // UI thread. `content` becomes the window's child; `on_close` runs when the user closes it.
  MainWindow(UiQueue& ui, const ShellWindowConfig& config, GtkWidget* content, std::function<void()> on_close);
  ~MainWindow() override;
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  std::string label() const override { return label_; }
  Status show() override;
  Status set_focus() override;

  GtkWindow* gtk_window() const { return window_; }
  // UI thread, before the window is first shown: size, position (when it lies on a
  // monitor) and maximized state.
  void apply_saved_state(const WindowState& saved);
  // UI thread: the state to keep at exit.
  WindowState current_state();
  // Told "show" and "focus" as they happen (test builds watch the reveal with it).
  void set_observer(std::function<void(std::string_view)> observer) { observer_ = std::move(observer); }

 private:
  static gboolean on_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer self);
  static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
  static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
  void take_live_geometry();

  UiQueue& ui_;
  const std::string label_;
  const int min_width_;
  const int min_height_;
  GtkWindow* window_;
  std::function<void()> on_close_;
  std::function<void(std::string_view)> observer_;
  WindowStateTracker tracker_;
};

}  // namespace quarvel
