#pragma once
// The handler of a command whose subsystem has not landed: it answers one fixed text.
#include <string_view>

#include "command/command_call.hpp"
#include "platform/reply.hpp"

namespace quarvel {

inline constexpr std::string_view kNotBuiltYet = "this command is not available in this build yet";

Result<Answer> not_built_yet(const CommandCall& call);

}  // namespace quarvel
