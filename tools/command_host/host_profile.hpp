#pragma once
// The profile the host runs against: QUARVEL_PROFILE_DIR when set, else a fresh
// temporary folder (named in QUARVEL_PROFILE_DIR for the set-up step) that the host
// removes when it ends.
#include <filesystem>

#include "common/result.hpp"

namespace quarvel::host {

class HostProfile {
 public:
  static Result<HostProfile> open();
  HostProfile(HostProfile&& other) noexcept;
  HostProfile& operator=(HostProfile&&) = delete;
  ~HostProfile();

  const std::filesystem::path& profile_dir() const { return profile_dir_; }

 private:
  HostProfile() = default;

  std::filesystem::path profile_dir_;
  bool remove_at_end_ = false;
};

}  // namespace quarvel::host
