#include "main/setup_app.hpp"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "common/build_config.hpp"
#include "common/service_address.hpp"
#include "main/core.hpp"
#include "main/readiness.hpp"
#include "platform/known_folders.hpp"

namespace quarvel {

Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at) {
  const char* chosen = std::getenv("QUARVEL_PROFILE_DIR");
  auto default_profile = roaming_app_data_dir();
  if (!default_profile) return fail(default_profile.error());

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

  auto auth = std::make_shared<AuthState>();
  auth->service_base = configured_address(build::kServiceBase, "QUARVEL_SERVICE_BASE");
  auth->profile_dir = std::move(profile_dir);
  auth->files_dir = std::move(files_dir);
  app->manage(std::make_shared<Core>(started_at, std::move(auth)));

  try {
    std::thread(ready_fallback, app).detach();
  } catch (const std::system_error& e) {
    return fail(std::string("failed to spawn thread: ") + e.what());
  }
  return {};
}

}  // namespace quarvel
