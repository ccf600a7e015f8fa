#pragma once
// The gate an extension command passes before its network work (an MCP server's connection
// test, a skill's download): the workspace check, then the session once more. Nothing else.
#include "auth/account_command.hpp"
#include "common/result.hpp"

namespace quarvel {

// Blocks on the network: run it on the blocking pool. The gates' texts unchanged.
Status extension_access_check(const AccountCall& who);

}  // namespace quarvel
