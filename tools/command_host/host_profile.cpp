/*
 * Owns the profile folder's path and, for a folder it made itself, the duty to remove it. Moving
 * an object hands that duty on, so exactly one object removes the folder.
 */
#include "host_profile.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

namespace quarvel::host {

Result<HostProfile> HostProfile::open() {
  HostProfile profile;
  // An empty value counts as unset, and a chosen folder is never removed.
  if (const char* chosen = std::getenv("QUARVEL_PROFILE_DIR"); chosen != nullptr && *chosen != '\0') {
    profile.profile_dir_ = chosen;
    return profile;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/quarvel-host-XXXXXX";
  // mkdtemp replaces the six trailing X characters in place, so afterwards the string holds the
  // new folder's name.
  if (mkdtemp(pattern.data()) == nullptr) return fail("cannot create a temporary profile folder");
  profile.profile_dir_ = pattern;
  profile.remove_at_end_ = true;
  // The set-up step reads the profile folder from here, as the application would.
  if (setenv("QUARVEL_PROFILE_DIR", pattern.c_str(), 1) != 0) return fail("cannot name the profile folder");
  return profile;
}

HostProfile::HostProfile(HostProfile&& other) noexcept
    : profile_dir_(std::move(other.profile_dir_)), remove_at_end_(std::exchange(other.remove_at_end_, false)) {}

HostProfile::~HostProfile() {
  if (!remove_at_end_ || profile_dir_.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(profile_dir_, ignored);
}

}  // namespace quarvel::host
