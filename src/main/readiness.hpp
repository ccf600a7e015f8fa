#pragma once
// Window "main" is revealed once: on the page's first readiness report, or by a
// fallback 500 ms after the set-up step.
#include <memory>

#include "platform/app_handle.hpp"

namespace quarvel {

// UI thread only. Shows and focuses window "main" on its first call; later calls do nothing.
void show_main_window_once(AppHandle& app);

// Body of the fallback thread: after 500 ms, reveals the window unless that already happened.
void ready_fallback(std::shared_ptr<AppHandle> app);

}  // namespace quarvel
