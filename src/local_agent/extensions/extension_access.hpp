#pragma once
// The gate an extension command passes before its network work (an MCP server's connection
// test, a skill's download): the workspace check, then the session once more. Nothing else.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"

namespace quarvel {

// Blocks on the network: run it on the blocking pool. The gates' texts unchanged.
Status extension_access_check(AuthState& auth, std::string_view access_id, std::string_view workspace_id);

}  // namespace quarvel
