/*
 * Holds the fixed texts that end a turn when starting the harness, framing or timing a message, or
 * handling what the harness asks for goes wrong, grouped by that stage. Each is a constant string
 * view that callers copy into an error text. The transport wraps the framing texts in a
 * SidecarError of kind `harness`, and cancel or run-deadline losses carry none of them.
 */
#pragma once
// The texts a turn ends with when starting or talking to the agent harness fails.
#include <string_view>

namespace quarvel::sidecar_text {

// Starting the harness.
inline constexpr std::string_view kHarnessMissing = "缺少本机智能体运行组件，请重新安装桌面应用";
inline constexpr std::string_view kNoLocalDataFolder = "无法定位账户的本地应用目录";
inline constexpr std::string_view kCannotCreateRunsFolder = "无法创建账户的运行目录";
inline constexpr std::string_view kCannotInspectRunsFolder = "无法检查运行目录";
inline constexpr std::string_view kInvalidRunsFolder = "账户的运行目录无效";
inline constexpr std::string_view kCannotCreateRunFolder = "无法创建运行目录";
inline constexpr std::string_view kCannotStart = "无法启动本机智能体";
inline constexpr std::string_view kCannotProtect = "无法保护本机智能体进程";
inline constexpr std::string_view kCannotConnect = "无法连接本机智能体";

// Framing and time limits.
inline constexpr std::string_view kMessageTooLarge = "发送给本机智能体的消息过大";
// The transport gives this when a send times out on the harness's own message wait rather than on
// the run's deadline.
inline constexpr std::string_view kSendTimedOut = "本机智能体接收消息超时";
inline constexpr std::string_view kHarnessClosed = "本机智能体已关闭";
inline constexpr std::string_view kReplyTimedOut = "等待本机智能体响应超时";
inline constexpr std::string_view kConnectionBroken = "本机智能体连接已中断";
inline constexpr std::string_view kHarnessExited = "本机智能体已退出";
// Given both for a line over the byte limit and for input that ended partway through a line.
inline constexpr std::string_view kLineTooLongOrCut = "本机智能体响应过大或不完整";
inline constexpr std::string_view kNotJson = "本机智能体返回的消息无效";

// What the harness asks for.
inline constexpr std::string_view kInvalidRequest = "本机智能体返回了无效的运行结果";
inline constexpr std::string_view kModelCallsSpent = "本轮已停止执行，模型未能返回总结。可以继续这段对话。";
inline constexpr std::string_view kToolsNotAllowed = "本轮不能继续执行工具，请根据已有结果继续对话。";
inline constexpr std::string_view kToolCallMismatch = "本机智能体请求的操作与本轮模型调用不一致";
inline constexpr std::string_view kNoVisibleAnswer = "模型未返回可显示的答复";
inline constexpr std::string_view kHarnessFailed = "本机智能体运行失败，本轮记录已保存";

}  // namespace quarvel::sidecar_text
