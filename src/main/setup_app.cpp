/*
 * Prepares the account state and registers it, together with Core, on the application. The profile
 * folder comes from QUARVEL_PROFILE_DIR or the roaming data folder. The files folder follows that
 * choice: profile/files when the variable is set, home/.quarvel otherwise. The service address,
 * credential entry and service client are then made in turn, and any failure ends the set-up
 * before AuthState and Core are managed. Last, a detached thread starts the reveal fallback.
 */
#include "main/setup_app.hpp"

#include <cstdlib>
#include <system_error>

#include "auth/account_key.hpp"
#include "auth/service_base.hpp"
#include "auth/service_client.hpp"
#include "common/build_config.hpp"
#include "common/detached_thread.hpp"
#include "common/service_address.hpp"
#include "local_agent/schedule/schedule_runner.hpp"
#include "main/core.hpp"
#include "main/readiness.hpp"
#include "platform/credential_store_libsecret.hpp"
#include "platform/known_folders.hpp"

namespace quarvel {
namespace {

// The fallback thread only sleeps and queues one task, so 2 MiB of stack is enough.
constexpr std::size_t kFallbackStackBytes = 2 * 1024 * 1024;

}  // namespace

Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at) {
  return setup_app(app, started_at, SetupOptions{});
}

Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at,
                 SetupOptions options) {
  // Raw bytes: the variable need not be valid UTF-8, and is used as given.
  const char* chosen = std::getenv("QUARVEL_PROFILE_DIR");
  auto default_profile = roaming_app_data_dir();
  if (!default_profile) return fail(default_profile.error());

  // Only the profile folder is created here; the files folder is only computed.
  std::filesystem::path profile_dir = chosen != nullptr ? std::filesystem::path(chosen) : *default_profile;
  std::error_code error;
  std::filesystem::create_directories(profile_dir, error);
  if (error) return fail(error.message());

  std::filesystem::path files_dir;
  if (chosen != nullptr) {
    files_dir = profile_dir / "files";
  } else {
    auto home = home_dir();
    if (!home) return fail(home.error());
    files_dir = *home / ".quarvel";
  }

  // The build's service base, which QUARVEL_SERVICE_BASE can replace, must pass check_service_base
  // before any credential is opened.
  auto base = check_service_base(configured_address(build::kServiceBase, "QUARVEL_SERVICE_BASE"));
  if (!base) return fail(base.error());

  auto store = options.credential_store ? options.credential_store : make_libsecret_credential_store();
  // The credential account name is derived from both the profile folder and the service base, so a
  // different profile or service uses a separate entry.
  auto entry = open_credential_entry(std::move(store), credential_account_name(profile_dir, *base));
  if (!entry) return fail(entry.error());

  auto client = make_service_client();
  if (!client) return fail(client.error());

  const Clock& clock = options.clock != nullptr ? *options.clock : system_clock_source();
  auto auth = std::make_shared<AuthState>(std::move(*base), std::move(profile_dir), std::move(files_dir),
                                          std::move(*client), std::move(*entry), clock);
  // Handlers below src/main reach the account state directly, not through Core.
  if (!app->manage(auth) || !app->manage(std::make_shared<Core>(started_at, std::move(auth)))) {
    return fail("the application state was already set up");
  }

  // Scheduled prompts start with the first chat listing; this is what their runners do.
  install_schedule_runner();

  // A weak pointer, so the sleeping thread does not keep the application alive.
  std::weak_ptr<AppHandle> handle = app;
  const auto delay = options.reveal_fallback_after;
  return spawn_detached_thread([handle, delay] { ready_fallback(handle, delay); }, kFallbackStackBytes);
}

}  // namespace quarvel
