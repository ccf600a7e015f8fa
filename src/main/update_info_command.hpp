#pragma once
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `derudav_update_info` {accessId}: {"store":false,"target":...,"version":...} for a signed-in caller.
Result<Answer> derudav_update_info(const CommandCall& call);

}  // namespace quarvel
