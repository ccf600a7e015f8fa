/*
 * Builds the context the window shell starts from. Command access is resolved first from the
 * command table's workspace capability, the table's own permission manifest and the event
 * manifest. The shell configuration is then filled from the compile-time app config, with the
 * embedded page assets under the production policy. generated_context_on_own_thread runs the same
 * build on a pthread with a larger stack, joins it, and passes the result back through a
 * ContextJob.
 */
#include "main/generated_context.hpp"

#include <pthread.h>

#include <cstring>
#include <exception>
#include <optional>

#include "main/app_config.hpp"
#include "main/command_table.hpp"
#include "main/page_assets.hpp"

namespace quarvel {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// Copies the compile-time window description field by field into the shell's window configuration.
ShellWindowConfig main_window_config() {
  const auto& window = app_config::kMainWindow;
  ShellWindowConfig config;
  config.label = window.label;
  config.title = window.title;
  config.start_page = window.page;
  config.width = window.width;
  config.height = window.height;
  config.min_width = window.min_width;
  config.min_height = window.min_height;
  config.visible_when_created = window.visible_when_created;
  config.resizable = window.resizable;
  config.decorations = window.decorations;
  config.zoom_shortcuts = window.zoom_shortcuts;
  return config;
}

// Lives on the caller's stack and is shared with the worker thread; this is valid because the
// caller joins before it reads result.
struct ContextJob {
  const AssetTable* assets;
  std::optional<Result<GeneratedContext>> result;
};

// Catches exceptions inside the thread so none leaves the thread function; their message becomes
// the failure.
void* build_context(void* data) {
  auto* job = static_cast<ContextJob*>(data);
  pthread_setname_np(pthread_self(), "gen-context");
  try {
    job->result = generated_context(*job->assets);
  } catch (const std::exception& error) {
    job->result = fail(error.what());
  }
  return nullptr;
}

}  // namespace

Result<GeneratedContext> generated_context(const AssetTable& assets) {
  auto access =
      resolve_access(workspace_capability(command_table()), own_permission_manifest(command_table()),
                     event_permission_manifest());
  // An access failure returns before any shell configuration or page asset is built.
  if (!access) return fail(access.error());
  GeneratedContext context;
  context.shell.product_name = app_config::kProductName;
  context.shell.identifier = app_config::kIdentifier;
  context.shell.local_scheme = app_config::kLocalScheme;
  context.shell.main_window = main_window_config();
  context.shell.assets = embedded_page_assets(assets, app_config::production_policy());
  context.access = std::move(*access);
  return context;
}

Result<GeneratedContext> generated_context_on_own_thread(const AssetTable& assets) {
  ContextJob job{&assets, std::nullopt};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackBytes);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_context, &job);
  // The attributes are read only by pthread_create, so they can be destroyed straight after it.
  pthread_attr_destroy(&attributes);
  // pthread_create returns the error number itself rather than setting errno, hence
  // strerror(created).
  if (created != 0) return fail(std::string("unable to create thread with 8MiB stack: ") + std::strerror(created));
  pthread_join(thread, nullptr);
  // Covers both a result that was never set and a build that failed; both become one start-up
  // message.
  if (!job.result || !*job.result) {
    return fail("the generated context failed during creation: " +
                (job.result ? job.result->error() : std::string("no result")));
  }
  return std::move(**job.result);
}

}  // namespace quarvel
