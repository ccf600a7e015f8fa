#pragma once
// The set-up step: runs once on the UI thread when the event loop is ready and
// window "main" exists; prepares the account state and registers Core.
#include <chrono>
#include <memory>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "platform/app_handle.hpp"
#include "platform/credential_store.hpp"

namespace quarvel {

struct SetupOptions {
  // Where a remembered session is kept; none: the desktop's Secret Service.
  std::shared_ptr<CredentialStore> credential_store;
  // The clocks of session ages and readiness times; none: the system's. Must outlive the application.
  const Clock* clock = nullptr;
  // When the fallback reveals window "main" if the page has not reported readiness.
  std::chrono::milliseconds reveal_fallback_after{500};
};

// Each failure is one sentence; the shell reports it and ends the process with 101.
// The first failing step ends the set-up; one before Core's registration leaves nothing
// registered (a created profile folder stays).
Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at);
Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at,
                 SetupOptions options);

}  // namespace quarvel
