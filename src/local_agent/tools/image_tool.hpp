#pragma once
// The tool generate_image: one picture drawn by the model gateway from the model's
// description, saved among the chat's produced files (its outputs folder, or a work folder
// the chat may use) under a name that never replaces a file.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "local_agent/run/runs.hpp"
#include "store/account_store.hpp"

namespace quarvel {

// What one call needs of its turn.
struct ImageToolCall {
  AuthState& auth;
  AccountStore& store;  // the turn's
  std::string_view access_id;
  std::string_view workspace_id;
  std::string_view chat_id;
  std::string_view operation_id;  // the call's tool events' id, sent as the Idempotency-Key
  const RunSignal& run;
  const Clock& clock = system_clock_source();  // names the picture when "path" is absent
};

// Checks the prompt, the size and where the picture will go before anything is sent, then
// asks the gateway (request_image) raced against the run: a cancel gives "已停止本轮对话"
// and the deadline "本轮对话已超时" (cancel looked at first, then the deadline, then the
// exchange), and nothing is saved. A picture received is saved even when the run stops or
// runs out of time meanwhile. Returns {"bytes", "location", "path", "projectId", "size"}.
// Blocks the calling thread.
Result<Json> run_generate_image(const ImageToolCall& call, const Json& arguments);

}  // namespace quarvel
