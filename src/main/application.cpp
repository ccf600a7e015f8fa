#include "main/application.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "common/task_pool.hpp"
#include "main/dispatch.hpp"
#include "main/frontend_assets.hpp"
#include "main/generated_context.hpp"
#include "main/page_call.hpp"
#include "main/permission_set.hpp"
#include "main/run_event_hook.hpp"
#include "main/second_instance_hook.hpp"
#include "main/setup_app.hpp"
#include "main/startup_state.hpp"
#include "platform/event_listeners.hpp"
#include "platform/gtk/gtk_app.hpp"

namespace quarvel {
namespace {

static_assert(kEventListen == kEventListenCommand && kEventUnlisten == kEventUnlistenCommand,
              "the shell answers the event commands that the permission set grants");

[[noreturn]] void fail_start(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  std::_Exit(kStartFailed);
}

}  // namespace

int run_application(int argc, char** argv) {
  const auto started_at = std::chrono::steady_clock::now();

  // What the shell is built with, in the order it initialises: single instance, the
  // updater's Pending, dialogs, opener, window state, the set-up hook, the empty state
  // of the commands, the command handler.
  auto access = std::make_shared<ResolvedAccess>();  // the generated context's, filled in below
  auto dispatch = std::make_shared<const Dispatch>(
      make_dispatch([](std::function<void()> task) { async_pool().post(std::move(task)); }));
  ShellHooks hooks;
  hooks.on_second_instance = on_second_instance;
  hooks.setup = [started_at](const std::shared_ptr<AppHandle>& app) { return setup_app(app, started_at); };
  hooks.on_run_event = on_run_event;
  // The permission test, the shell's own commands, then the dispatch.
  hooks.invoke_handler = [access, dispatch](Invocation call, const ShellCommands& shell_commands) {
    handle_page_call(std::move(call), *access, *dispatch, shell_commands);
  };
  auto app = std::make_shared<GtkApp>(std::move(hooks));
  manage_startup_state(*app);

  auto context = generated_context_on_own_thread(embedded_frontend::asset_table());
  if (!context) fail_start(context.error());
  *access = std::move(context->access);

  auto built = app->build(std::move(context->shell), argc, argv);
  if (!built) fail_start("无法启动Quarvel: " + built.error());
  if (*built == GtkApp::Built::handed_over) {
    std::fflush(nullptr);
    std::_Exit(0);
  }
  app->run();
}

}  // namespace quarvel
