#pragma once
#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

// The platform name the page is told; a Windows build says "windows".
inline constexpr std::string_view kPlatformName = "linux";

// `bootstrap` {accessId}: the signed-in account's start screen in one answer:
// {"agentAvailable","platform","preferences","version","workspaces"}. Reads only.
Result<Answer> bootstrap(const CommandCall& call);

}  // namespace quarvel
