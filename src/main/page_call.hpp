#pragma once
// The road of one call from the page: the permission test, then the shell's own
// commands (event listen and unlisten, channel data), then the dispatch.
#include <functional>
#include <string_view>

#include "main/dispatch.hpp"
#include "main/permission_set.hpp"
#include "platform/invocation.hpp"

namespace quarvel {

// Answers the shell's own commands; the shell supplies it.
using ShellCommands = std::function<void(Invocation&)>;

bool is_shell_command(std::string_view key);

// Refused calls are rejected with the refusal text and never reach a handler.
// A permitted name that the dispatch does not know is rejected as unknown.
void handle_page_call(Invocation invocation, const ResolvedAccess& access, const Dispatch& dispatch,
                      const ShellCommands& shell_commands);

}  // namespace quarvel
