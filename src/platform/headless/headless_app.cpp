/*
 * Implements the display-less app handle: UI-thread work goes to its own UiLoop, only the label of
 * the single main window resolves to a window, and each emitted event is logged under a mutex and
 * then passed to the optional observer.
 */
#include "platform/headless/headless_app.hpp"

namespace quarvel {

HeadlessApp::HeadlessApp(Options options)
    : options_(std::move(options)), main_window_(std::make_shared<HeadlessWindow>(kMainWindowLabel)) {}

HeadlessApp::~HeadlessApp() { loop_.stop(); }

Status HeadlessApp::run_on_ui_thread(std::function<void()> fn) {
  // On the loop thread fn runs at once instead of waiting behind tasks that are already queued.
  if (loop_.on_loop_thread()) {
    fn();
    return {};
  }
  return loop_.post(std::move(fn));
}

bool HeadlessApp::on_ui_thread() const { return loop_.on_loop_thread(); }

std::shared_ptr<WindowHandle> HeadlessApp::window(std::string_view label) {
  if (label == main_window_->label()) return main_window_;
  return nullptr;
}

Status HeadlessApp::emit_to_main(std::string_view event, const Json& payload) {
  {
    std::lock_guard lock(events_mutex_);
    emitted_.push_back(Json{{"event", event}, {"payload", payload}});
  }
  // The observer is called after the lock is released, on the emitting thread, so it may call
  // emitted() without blocking on events_mutex_.
  if (options_.on_event) options_.on_event(event, payload);
  return {};
}

Json HeadlessApp::emitted() const {
  std::lock_guard lock(events_mutex_);
  return emitted_;
}

}  // namespace quarvel
