#pragma once
// Shared by the update tests: a clock that moves as it is read, and signed releases.
#include <sys/utsname.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "services/minisign_signer.hpp"
#include "services/update_host.hpp"

namespace quarvel::test {

// This machine's release folder as the product names it: "linux-" and the processor.
inline std::string platform_folder() {
  utsname machine{};
  ::uname(&machine);
  return std::string("linux-") + machine.machine;
}

// Moves forward by `step` every time it is read (0: stands still).
class SteppingClock final : public Clock {
 public:
  void set_step(std::chrono::milliseconds step) {
    std::lock_guard lock(mutex_);
    step_ = step;
  }
  std::chrono::steady_clock::time_point monotonic_now() const override {
    std::lock_guard lock(mutex_);
    now_ += step_;
    return now_;
  }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::time_point{}; }

 private:
  mutable std::mutex mutex_;
  mutable std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};  // guarded by mutex_
  std::chrono::milliseconds step_{0};                                         // guarded by mutex_
};

// A package of `size` bytes that the platform can start: a shell script.
inline std::string package_of(std::size_t size) {
  std::string package = "#!/bin/sh\n";
  package.resize(size, '#');
  return package;
}

inline fake::UpdateReply reply_of(std::string body) {
  fake::UpdateReply reply;
  reply.body = std::move(body);
  return reply;
}

// "latest.json" offering `version` for this platform.
inline Json platform_manifest(const std::string& version, const std::string& url, const std::string& signature,
                              const std::optional<std::string>& notes = std::nullopt) {
  Json manifest{{"version", version}, {"platforms", {{platform_folder(), {{"url", url}, {"signature", signature}}}}}};
  if (notes) manifest["notes"] = *notes;
  return manifest;
}

// The trusted comment of a release signature for `version`.
inline std::string version_comment(const std::string& version) {
  return fake::release_trusted_comment("quarvel-installer", version);
}

}  // namespace quarvel::test
