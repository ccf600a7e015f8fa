#pragma once
// The application as the core sees the window shell: managed state, the UI thread,
// windows by label, window events, the opener, dialogs and the resource folder.
// The desktop shell and the headless test shell both implement it.
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/dialogs.hpp"
#include "platform/managed_state.hpp"
#include "platform/opener.hpp"
#include "platform/window_handle.hpp"

namespace quarvel {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  template <class T>
  bool manage(std::shared_ptr<T> object) {
    return managed_.manage(std::move(object));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return managed_.state<T>();
  }

  // Runs fn at once when called on the UI thread, else queues it there.
  // Fails only once the event loop has ended.
  virtual Status run_on_ui_thread(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;

  // Null when no window has that label.
  virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
  // Sends a window event to window "main".
  virtual Status emit_to_main(std::string_view event, const Json& payload) = 0;

  virtual Opener& opener() = 0;
  virtual Dialogs& dialogs() = 0;
  // The folder of the running executable.
  virtual Result<std::filesystem::path> resource_dir() const = 0;

 private:
  ManagedState managed_;
};

}  // namespace quarvel
