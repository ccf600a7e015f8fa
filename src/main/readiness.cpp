/*
 * Records when the page reports each loading phase and reveals window "main" once. mark_ready
 * stores the first time of each phase in Core's atomics and claims native_ready_ms with a
 * compare-exchange, so only the first valid report asks the UI thread to show the window. It can
 * also rewrite a JSON timing file. ready_fallback runs on its own thread and reveals the window
 * when no report came in time. Core's window_shown flag keeps the two paths from showing it twice.
 */
#include "main/readiness.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/build_config.hpp"
#include "main/core.hpp"

namespace quarvel {
namespace {

// Whole milliseconds since start, plus one so that 0 keeps meaning "not yet".
std::uint64_t readiness_time(const Core& core) {
  const auto now = core.auth->clock.monotonic_now();
  // A clock at or before the start still gives 1, never 0; 1234.9 ms elapsed truncates to 1234 and
  // is stored as 1235.
  if (now <= core.started_at) return 1;
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(now - core.started_at).count()) +
         1;
}

void set_once(std::atomic<std::uint64_t>& slot, std::uint64_t value) {
  std::uint64_t unset = 0;
  // Only the first write wins; later reports of the same phase leave the stored time as it is.
  slot.compare_exchange_strong(unset, value);
}

// Created or emptied, then written whole; no rename, as readers expect the same file.
Status write_timing_file(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(std::strerror(errno));
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried, and a short write continues from where it stopped.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is read before close, which could change it.
      std::string reason = std::strerror(errno);
      ::close(fd);
      return fail(std::move(reason));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return fail(std::strerror(errno));
  return {};
}

}  // namespace

void show_main_window_once(AppHandle& app) {
  auto core = app.state<Core>();
  // exchange tests and claims the flag in one step; without Core nothing is shown and the flag
  // stays unset.
  if (!core || core->window_shown.exchange(true)) return;
  if (auto window = app.window(kMainWindowLabel)) {
    (void)window->show();
    (void)window->set_focus();
  }
}

void ready_fallback(std::weak_ptr<AppHandle> app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  auto alive = app.lock();
  if (!alive) return;
  auto core = alive->state<Core>();
  // Returning early when the window is already shown avoids queuing work; show_main_window_once
  // tests the flag again on the UI thread.
  if (!core || core->window_shown.load()) return;
  (void)alive->run_on_ui_thread([app] {
    if (auto handle = app.lock()) show_main_window_once(*handle);
  });
}

std::string readiness_timing_text(const Core& core, std::int64_t pid) {
  return write_json(Json{{"nativeReadyMs", core.native_ready_ms.load()},
                         {"pid", pid},
                         {"todayContentReadyMs", core.today_content_ready_ms.load()},
                         {"version", std::string(build::kVersion)},
                         {"workspaceReadyMs", core.workspace_ready_ms.load()}});
}

Result<Answer> mark_ready(const CommandCall& call) {
  auto phase = call.args().optional_text("phase");
  if (!phase) return fail(phase.error());
  auto found = call.state<Core>();
  if (!found) return fail(found.error());
  Core& core = **found;

  // One time serves both the phase slot and native_ready_ms, so the first report stores the same
  // value in both.
  const std::uint64_t t = readiness_time(core);
  const std::string name = phase->value_or("window");
  if (name == "workspace") {
    set_once(core.workspace_ready_ms, t);
  } else if (name == "content") {
    set_once(core.today_content_ready_ms, t);
  } else if (name != "window") {
    return fail(std::string(kUnknownPhase));
  }

  std::uint64_t unset = 0;
  if (core.native_ready_ms.compare_exchange_strong(unset, t)) {
    // Already on the UI thread, so the window shows within this call.
    auto app = call.shared_app();
    auto revealed = app->run_on_ui_thread([app] { show_main_window_once(*app); });
    if (!revealed) return fail(revealed.error());
  }

  // The file is rewritten on every valid report, holding all three times so far, with 0 for phases
  // not yet seen.
  if (const char* path = std::getenv("QUARVEL_PERF_OUTPUT"); path != nullptr) {
    auto written = write_timing_file(path, readiness_timing_text(core, static_cast<std::int64_t>(::getpid())));
    if (!written) return fail(written.error());
  }
  return Json(nullptr);
}

}  // namespace quarvel
