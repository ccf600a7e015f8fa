#pragma once
// The window shell without a display, for tests and the command host: a UI thread
// of its own, window "main" (hidden until shown), scripted dialogs, a recording
// opener and the window events it was asked to emit.
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/app_handle.hpp"
#include "platform/headless/headless_window.hpp"
#include "platform/headless/recording_opener.hpp"
#include "platform/headless/scripted_dialogs.hpp"
#include "platform/headless/ui_loop.hpp"

namespace quarvel {

class HeadlessApp : public AppHandle {
 public:
  using EventObserver = std::function<void(std::string_view event, const Json& payload)>;

  struct Options {
    std::filesystem::path resource_dir;
    EventObserver on_event;  // called on the emitting thread; may be empty
  };

  explicit HeadlessApp(Options options);
  ~HeadlessApp() override;

  Status run_on_ui_thread(std::function<void()> fn) override;
  bool on_ui_thread() const override;
  std::shared_ptr<WindowHandle> window(std::string_view label) override;
  Status emit_to_main(std::string_view event, const Json& payload) override;
  Opener& opener() override { return opener_; }
  Dialogs& dialogs() override { return dialogs_; }
  Result<std::filesystem::path> resource_dir() const override { return options_.resource_dir; }

  HeadlessWindow& main_window() { return *main_window_; }
  ScriptedDialogs& scripted_dialogs() { return dialogs_; }
  RecordingOpener& recording_opener() { return opener_; }
  // Events emitted so far: [{"event":NAME,"payload":VALUE}].
  Json emitted() const;
  // Ends the event loop after what is already queued; later UI-thread requests fail.
  void stop() { loop_.stop(); }

 private:
  Options options_;
  std::shared_ptr<HeadlessWindow> main_window_;
  ScriptedDialogs dialogs_;
  RecordingOpener opener_;
  mutable std::mutex events_mutex_;
  Json emitted_ = Json::array();  // guarded by events_mutex_
  UiLoop loop_;                   // last, so it stops before the rest goes away
};

}  // namespace quarvel
