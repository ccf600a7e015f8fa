#include "main/readiness.hpp"

#include <chrono>
#include <thread>

#include "main/core.hpp"

namespace quarvel {

void show_main_window_once(AppHandle& app) {
  auto core = app.state<Core>();
  if (!core || core->window_shown.exchange(true)) return;
  if (auto window = app.window(kMainWindowLabel)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void ready_fallback(std::shared_ptr<AppHandle> app) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto core = app->state<Core>();
  if (!core || core->window_shown.load()) return;
  std::weak_ptr<AppHandle> weak = app;
  (void)app->run_on_ui_thread([weak] {
    if (auto alive = weak.lock()) show_main_window_once(*alive);
  });
}

}  // namespace quarvel
