// exec_command: a bash script on this computer, after the user's review or the
// workspace's grant. Its final event is "completed" only for exit code 0.
#include <array>

#include "local_agent/run/run_texts.hpp"
#include "local_agent/terminal/terminal_call.hpp"
#include "local_agent/terminal/terminal_command.hpp"
#include "local_agent/tools/tool_definitions.hpp"
#include "local_agent/tools/tool_families.hpp"

namespace quarvel {
namespace {

std::optional<Json> command_preview(const Json& arguments) {
  // Arguments that check_terminal_command rejects give no preview. The error itself is left to the
  // run.
  auto request = check_terminal_command(arguments);
  if (!request) return std::nullopt;
  // The preview shows only the clipped command. input_file_id, project and timeout are not shown.
  return Json{{"command", clip_script_preview(request->command)}};
}

ToolSummary command_summary(const Json& arguments, const Json& value) {
  // The status comes from summarize_terminal_result, so it can be something other than
  // "completed", unlike the other families' fixed status.
  TerminalSummary terminal = summarize_terminal_result(arguments, value);
  return {std::move(terminal.status), std::move(terminal.summary)};
}

Json exec_command_definition(const ToolOffer&) {
  // Only "command" is required. timeout_seconds is limited by the schema to integers from 1 to
  // 120.
  const Json properties{
      {"command",
       {{"type", "string"},
        {"description", "要执行的命令或多行脚本，最多 64 KiB；可以直接运行生成文件所需的多行脚本。"}}},
      {"input_file_id",
       {{"type", "string"},
        {"description",
         "要转换的本次对话附件或 Markdown 笔记的文件编号。命令通过环境变量 QUARVEL_INPUT_FILE 读取临时副本，"
         "保留原文件扩展名，无需搜索磁盘。"}}},
      {"project",
       {{"type", "string"},
        {"description",
         "全部工作区模式中可指定已注册的工作区 ID 或唯一名称作为起始目录；默认个人目录。固定工作区中默认使用选中目录。"}}},
      {"timeout_seconds", {{"type", "integer"}, {"minimum", 1}, {"maximum", 120}}},
  };
  return build_tool_definition(
      "exec_command",
      "在用户电脑（linux，bash）运行真实的终端命令，可使用本机程序、编译器、文件系统和网络。"
      "桌面端会按用户所选权限处理授权，直接调用工具即可。返回退出码、标准输出和错误输出；每次使用新的非交互式 shell。",
      properties, {"command"});
}

Result<Json> run_exec_command(const ToolExecution& call) {
  // The wake provides the cancel token passed to the terminal call below. It lives until
  // run_terminal_command returns, as do the lambdas that capture call by reference.
  const RunWake wake(call.run);
  const TerminalCall terminal{
      .store = call.store,
      .auth = call.auth,
      .access_id = std::string(call.access_id),
      .workspace_id = std::string(call.workspace_id),
      .chat_id = std::string(call.chat_id),
      .scope = call.project_scope,
      .office_tool = call.office_tool,
      .visible_file_ids = call.visible_file_ids,
      .declined = call.memory.terminal_declined,
      .review = [&call](const Json& card) -> Result<bool> {
        // An error from the review itself is passed through. Otherwise only the approved flag
        // reaches the terminal code.
        auto answer = call.review(call.name, card);
        if (!answer) return std::unexpected(answer.error());
        return answer->approved;
      },
      .recheck_session = [&call] { return recheck_session(call); },
      .run_ended_text = [&call] {
        Status open = check_run_cancelled(call.run);
        // When the cancel check passes, this gives the generic stopped text; otherwise it gives
        // the cancel check's own error text.
        return open ? std::string(run_text::kStopped) : open.error();
      },
      .cancel = wake.token(),
      .run_deadline = race_deadline(call.run),
  };
  // The call's earlier-decline state (call.memory.terminal_declined) is handed to the terminal
  // code as "declined".
  return run_terminal_command(terminal, call.arguments);
}

Result<ReviewCard> command_card(const Json& details) {
  // The card has fixed title and body texts. The details it receives are placed as-is in its last
  // field.
  return ReviewCard{"运行本机命令", "命令将在这台电脑上以当前用户的权限运行。", false, nullptr, details};
}

// Unlike the local families, this entry is not marked local and uses note_extension_use.
constexpr std::array kTools = {
    ToolEntry{.name = "exec_command",
              .family = ToolFamily::kTerminal,
              .built = true,
              .definition = exec_command_definition,
              .review_card = command_card,
              .preview = command_preview,
              .summary = command_summary,
              .note = note_extension_use,
              .run = run_exec_command},
};

}  // namespace

std::span<const ToolEntry> terminal_tools() { return kTools; }

}  // namespace quarvel
