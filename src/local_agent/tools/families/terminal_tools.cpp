// exec_command: a bash script on this computer, after the user's review or the
// workspace's grant. Its final event is "completed" only for exit code 0.
#include <array>

#include "local_agent/terminal/terminal_command.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

std::optional<Json> command_preview(const Json& arguments) {
  auto request = check_terminal_command(arguments);
  if (!request) return std::nullopt;
  return Json{{"command", clip_script_preview(request->command)}};
}

ToolSummary command_summary(const Json& arguments, const Json& value) {
  TerminalSummary terminal = summarize_terminal_result(arguments, value);
  return {std::move(terminal.status), std::move(terminal.summary)};
}

Result<ReviewCard> command_card(const Json& details) {
  return ReviewCard{"运行本机命令", "命令将在这台电脑上以当前用户的权限运行。", false, nullptr, details};
}

constexpr std::array kTools = {
    ToolEntry{.name = "exec_command",
              .family = ToolFamily::kTerminal,
              .review_card = command_card,
              .preview = command_preview,
              .summary = command_summary,
              .note = note_extension_use,
              .run = answer_not_in_this_build},
};

}  // namespace

std::span<const ToolEntry> terminal_tools() { return kTools; }

}  // namespace quarvel
