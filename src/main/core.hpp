#pragma once
// Process-wide state that nearly every command fetches: when the application started,
// the shared account state, and the readiness record.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "auth/auth_state.hpp"

namespace quarvel {

struct Core {
  Core(std::chrono::steady_clock::time_point started, std::shared_ptr<AuthState> auth_state)
      : started_at(started), auth(std::move(auth_state)) {}

  const std::chrono::steady_clock::time_point started_at;
  const std::shared_ptr<AuthState> auth;

  // Milliseconds since started_at plus one, set once; 0 means not yet.
  std::atomic<std::uint64_t> native_ready_ms{0};
  std::atomic<std::uint64_t> workspace_ready_ms{0};
  std::atomic<std::uint64_t> today_content_ready_ms{0};
  std::atomic<bool> window_shown{false};
};

}  // namespace quarvel
