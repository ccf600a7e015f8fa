#pragma once
// The profile the host runs against: QUARVEL_PROFILE_DIR when set, else a fresh
// temporary folder that the host removes when it ends.
#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "main/core.hpp"

namespace quarvel::host {

class HostProfile {
 public:
  static Result<HostProfile> open();
  HostProfile(HostProfile&& other) noexcept;
  HostProfile& operator=(HostProfile&&) = delete;
  ~HostProfile();

  const std::filesystem::path& profile_dir() const { return profile_dir_; }
  const std::filesystem::path& files_dir() const { return files_dir_; }

  // Core with an empty session slot, as the set-up step leaves it.
  std::shared_ptr<Core> make_core(std::chrono::steady_clock::time_point started_at) const;

 private:
  HostProfile() = default;

  std::filesystem::path profile_dir_;
  std::filesystem::path files_dir_;
  bool remove_at_end_ = false;
};

}  // namespace quarvel::host
