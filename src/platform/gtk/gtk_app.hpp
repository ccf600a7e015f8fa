#pragma once
// The window shell on GTK 3 and WebKitGTK: the UI thread's event loop, window "main"
// with its web view and bridge, and the facilities in their order: single instance,
// dialogs, opener, window state.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/app_handle.hpp"
#include "platform/event_listeners.hpp"
#include "platform/gtk/bridge.hpp"
#include "platform/gtk/file_drop.hpp"
#include "platform/gtk/gio_opener.hpp"
#include "platform/gtk/gtk_dialogs.hpp"
#include "platform/gtk/main_window.hpp"
#include "platform/gtk/second_start_listener.hpp"
#include "platform/gtk/test_probe.hpp"
#include "platform/gtk/ui_queue.hpp"
#include "platform/shell_config.hpp"
#include "platform/shell_hooks.hpp"
#include "platform/window_state.hpp"

namespace quarvel {

class GtkApp : public AppHandle, public std::enable_shared_from_this<GtkApp> {
 public:
  // The constructing thread becomes the UI thread. Nothing starts yet.
  explicit GtkApp(ShellHooks hooks);
  ~GtkApp() override;
  GtkApp(const GtkApp&) = delete;
  GtkApp& operator=(const GtkApp&) = delete;

  enum class Built { running, handed_over };
  // Initialises the facilities in order. A later start hands its arguments to the
  // running one here and answers handed_over without touching the display.
  Result<Built> build(ShellConfig config, int argc, char** argv);
  // The event loop. At Ready: window "main" (hidden), its saved state, the set-up hook.
  // Never returns: the process ends at exit, or with 101 when set-up fails.
  [[noreturn]] void run();
  // UI thread: stores the window state, runs the exit steps and ends the process.
  void request_exit(int code);

  Status run_on_ui_thread(std::function<void()> fn) override;
  bool on_ui_thread() const override { return ui_.on_ui_thread(); }
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  Status emit_to_main(std::string_view event, const Json& payload) override;
  Opener& opener() override;
  Dialogs& dialogs() override;
  Result<std::filesystem::path> resource_dir() const override;

 private:
  void on_ready();
  void create_main_window();
  void receive(BridgeMessage message, Caller caller, Reply reply);
  void shell_command(Invocation& call);
  void page_request(const BridgeMessage& message, const Caller& caller, Reply reply);
  void save_window_state();
  void report(Json line);
  [[noreturn]] void end_process(int code);
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);

  ShellHooks hooks_;
  ShellConfig config_;
  UiQueue ui_;
  std::unique_ptr<TestProbe> probe_;
  std::unique_ptr<SecondStartListener> second_starts_;
  std::unique_ptr<GtkDialogs> native_dialogs_;
  GioOpener native_opener_;
  std::optional<std::filesystem::path> window_state_file_;
  WindowStates saved_states_;
  mutable std::mutex window_mutex_;
  std::shared_ptr<MainWindow> main_window_;  // guarded by window_mutex_; set at Ready
  WebKitWebView* view_ = nullptr;            // UI thread; owned by the window
  std::unique_ptr<Bridge> bridge_;           // UI thread
  std::unique_ptr<FileDrop> file_drop_;      // UI thread
  EventListeners listeners_;                 // UI thread
  bool exiting_ = false;                     // UI thread
};

}  // namespace quarvel
