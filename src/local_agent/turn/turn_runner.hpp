#pragma once
// The hand-over from local_agent_send to the turn runner, which conducts one turn from its
// checks to its stored end: the message checks, the session gate, the registration in
// Runs, the harness exchange, the events on the channel ("done" on success).
#include <filesystem>
#include <memory>
#include <string>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "local_agent/turn/turn_request.hpp"
#include "platform/channel.hpp"

namespace quarvel {

// Runs the turn and returns when it has ended: nothing on success, else the turn's error
// text. Blocks the calling task.
Status run_agent_turn(std::shared_ptr<AuthState> auth, std::shared_ptr<Runs> runs,
                      const std::filesystem::path& harness, TurnRequest request, Channel channel);

}  // namespace quarvel
