#pragma once
// The frame every memory command runs its work in, on the blocking pool.
#include <functional>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "store/account_store.hpp"

namespace quarvel {

using MemoryWork = std::function<Result<Json>(const AccountStore& store, std::string_view workspace_id)>;

// require_workspace_access, the work with its store, then require_session: the work's error,
// or the gate's when the session ended while the work ran, else the work's value.
Result<Json> memory_command_job(AuthState& auth, std::string_view access_id, std::string_view workspace_id,
                                const MemoryWork& work);

}  // namespace quarvel
