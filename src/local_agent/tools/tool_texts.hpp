#pragma once
// The texts the model reads when a tool call is refused before its tool runs.
#include <string_view>

namespace quarvel::tool_text {

inline constexpr std::string_view kStepsUsedUp = "本轮工具步数已用完，此操作未执行。请总结已完成的工作。";
inline constexpr std::string_view kNotPicked = "请使用用户为本条消息选定的扩展。";
inline constexpr std::string_view kAlreadyDeclined = "本轮已取消该项操作";
inline constexpr std::string_view kExtensionArgumentsTooLong = "扩展参数过长";
inline constexpr std::string_view kUnknownMcpCursor = "MCP 分页标识无效";
inline constexpr std::string_view kMcpToolNotListed = "请先在此服务的工具清单中查找该工具";
inline constexpr std::string_view kExtensionDeclined = "用户已取消本轮扩展操作";
inline constexpr std::string_view kGoalDeclined = "用户已取消本轮目标保存";
inline constexpr std::string_view kQuestionDeclined = "用户取消了本次提问，请等待用户继续。";
inline constexpr std::string_view kScheduleDeclined = "用户取消了定时任务变更。";
inline constexpr std::string_view kNoProjectFolder = "本次对话没有可用的本机工作区";
inline constexpr std::string_view kTaskLost = "本地任务意外中断";
inline constexpr std::string_view kUnsupportedTool = "本机智能体不支持该工具";
// A tool whose owner has not been built into this program yet; the catalogue leaves it out.
inline constexpr std::string_view kNotInThisBuild = "this tool is not available in this build yet";
inline constexpr std::string_view kAttachmentNotVisible = "只能读取已在当前对话发送的附件";

}  // namespace quarvel::tool_text
