#pragma once
// The background runners of scheduled prompts, one per signed-in workspace, started when
// the workspace's chat list is opened.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"

namespace quarvel {

// Passes require_session for the accessId; then wakes the workspace's runner, or starts
// one when a scheduled prompt of the workspace is due. Scheduled prompts have no runner in
// this build yet, so past the session check there is nothing to wake or start.
Status ensure_schedule_runner(AuthState& auth, std::string_view access_id, std::string_view workspace_id);

}  // namespace quarvel
