/*
 * Routes one page call through the permission check, then the shell's own commands, then the
 * dispatch, rejecting it at the first step that cannot take it.
 */
#include "main/page_call.hpp"

namespace quarvel {

bool is_shell_command(std::string_view key) {
  return key == kEventListen || key == kEventUnlisten || key == kChannelData;
}

void handle_page_call(Invocation invocation, const ResolvedAccess& access, const Dispatch& dispatch,
                      const ShellCommands& shell_commands) {
  // The check comes first, so shell commands are subject to permission too.
  if (auto allowed = check_command_permission(access, invocation.command, invocation.caller); !allowed) {
    invocation.reply.reject(Json(allowed.error()));
    return;
  }
  if (is_shell_command(invocation.command)) {
    if (shell_commands) {
      shell_commands(invocation);
    } else {
      invocation.reply.reject(Json("command " + invocation.command + " not found"));
    }
    return;
  }
  // invoke leaves the invocation untouched when it returns false, so its reply can still reject
  // here.
  if (!dispatch.invoke(invocation)) invocation.reply.reject(Json("command " + invocation.command + " not found"));
}

}  // namespace quarvel
