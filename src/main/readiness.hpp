#pragma once
// Window "main" is revealed once: on the page's first readiness report, or by a
// fallback shortly after the set-up step. The page reports its loading phases with
// `mark_ready`; the first report of each phase is timed from the application's start.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "command/command_call.hpp"
#include "platform/app_handle.hpp"
#include "platform/reply.hpp"

namespace quarvel {

struct Core;

inline constexpr std::string_view kUnknownPhase = "未知的加载阶段";

// UI thread only. Shows and focuses window "main" on its first call; later calls do nothing.
void show_main_window_once(AppHandle& app);

// Body of the fallback thread: after `delay`, asks the UI thread to reveal the window
// unless that already happened. Holds no strong reference while it sleeps.
void ready_fallback(std::weak_ptr<AppHandle> app, std::chrono::milliseconds delay = std::chrono::milliseconds(500));

// `mark_ready` {phase?}: "window" (also when absent or null), "workspace" or "content".
// Records the phase's first time, reveals the window on the first report of any phase and
// rewrites the timing file named by QUARVEL_PERF_OUTPUT. Works before sign-in.
Result<Answer> mark_ready(const CommandCall& call);

// The timing record: compact JSON, keys in byte order.
std::string readiness_timing_text(const Core& core, std::int64_t pid);

}  // namespace quarvel
