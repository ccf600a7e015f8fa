#pragma once
// The set-up step: runs once on the UI thread when the event loop is ready and
// window "main" exists; prepares the account state and registers Core.
#include <chrono>
#include <memory>

#include "common/result.hpp"
#include "platform/app_handle.hpp"

namespace quarvel {

// Each failure is one sentence; the shell reports it and ends the process with 101.
Status setup_app(const std::shared_ptr<AppHandle>& app, std::chrono::steady_clock::time_point started_at);

}  // namespace quarvel
