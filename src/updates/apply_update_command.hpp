#pragma once
#include "main/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// `derudav_apply_update` {accessId, version}: starts the downloaded installer with the
// install switch and this process's arguments, then ends the process with exit code 0
// (no exit steps). Answers only when the installation fails; the package stays pending.
Result<Answer> derudav_apply_update(const CommandCall& call);

}  // namespace quarvel
