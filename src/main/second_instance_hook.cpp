/*
 * Brings the existing window "main" forward when the program is started again.
 */
#include "main/second_instance_hook.hpp"

#include "platform/window_handle.hpp"

namespace quarvel {

void on_second_instance(AppHandle& app, const SecondStart&) {
  auto window = app.window(kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->set_focus();
}

}  // namespace quarvel
