#pragma once
// The update found by the last check and, once downloaded and verified, its package.
// Kept in memory only: a restart begins with nothing pending.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "common/clock.hpp"
#include "common/guarded.hpp"
#include "updates/package_buffer.hpp"
#include "updates/process_end.hpp"
#include "updates/update_offer.hpp"

namespace quarvel {

// The largest package accepted: it is held in memory whole until it is installed.
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

struct PendingUpdate {
  UpdateOffer offer;
  std::optional<PackageBuffer> package;  // present only once received whole and verified
};

// What tests replace.
struct UpdaterHooks {
  const Clock* clock = &system_clock_source();  // spaces the progress messages
  // Called with 0 once the installer has started; the real one does not return.
  std::function<void(int exit_code)> end_process = end_process_now;
  std::size_t max_package_bytes = kMaxPackageBytes;
};

class Pending {
 public:
  Pending() = default;
  explicit Pending(UpdaterHooks hooks) : hooks_(std::move(hooks)) {}

  const UpdaterHooks& hooks() const { return hooks_; }

  // The update commands try this once and never wait for it; the holder keeps it
  // until its command ends. Taken before the session slot's lock, never after.
  Guarded<std::optional<PendingUpdate>> entry;

 private:
  UpdaterHooks hooks_;
};

}  // namespace quarvel
