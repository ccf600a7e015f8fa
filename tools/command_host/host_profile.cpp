#include "host_profile.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include "common/build_config.hpp"
#include "common/service_address.hpp"

namespace quarvel::host {

Result<HostProfile> HostProfile::open() {
  HostProfile profile;
  if (const char* chosen = std::getenv("QUARVEL_PROFILE_DIR"); chosen != nullptr && *chosen != '\0') {
    profile.profile_dir_ = chosen;
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarvel-host-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return fail("cannot create a temporary profile folder");
    profile.profile_dir_ = pattern;
    profile.remove_at_end_ = true;
  }
  std::error_code error;
  std::filesystem::create_directories(profile.profile_dir_, error);
  if (error) return fail("cannot create the profile folder: " + error.message());
  profile.files_dir_ = profile.profile_dir_ / "files";
  return profile;
}

HostProfile::HostProfile(HostProfile&& other) noexcept
    : profile_dir_(std::move(other.profile_dir_)),
      files_dir_(std::move(other.files_dir_)),
      remove_at_end_(std::exchange(other.remove_at_end_, false)) {}

HostProfile::~HostProfile() {
  if (!remove_at_end_ || profile_dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(profile_dir_, ignored);
}

std::shared_ptr<Core> HostProfile::make_core(std::chrono::steady_clock::time_point started_at) const {
  auto auth = std::make_shared<AuthState>();
  auth->service_base = configured_address(build::kServiceBase, "QUARVEL_SERVICE_BASE");
  auth->profile_dir = profile_dir_;
  auth->files_dir = files_dir_;
  return std::make_shared<Core>(started_at, std::move(auth));
}

}  // namespace quarvel::host
