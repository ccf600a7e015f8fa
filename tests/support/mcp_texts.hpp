/*
 * Spells out, character for character, the user-facing texts that the MCP client and the MCP
 * servers produce: endpoint checks, session and protocol failures, tool-listing problems, the
 * stops of a run and the management of a workspace's servers. Tests compare replies with these
 * literals, so any change to a product text must be repeated here or the comparison fails.
 * Full-width punctuation and spaces are part of each text and count in the comparison.
 */
#pragma once
// The MCP client's and the MCP servers' texts, written out in full as the model and the page
// read them (page_texts.hpp's rule: never the product's own constants).
#include <string_view>

namespace quarvel::test::texts {

// The endpoint.
inline constexpr std::string_view kMcpEndpointTooLong = "服务地址过长";
inline constexpr std::string_view kMcpEndpointIncomplete = "请输入完整的 MCP 服务地址";
// One text covers every refused form of address (scheme, credentials, query, fragment), so a reply
// alone does not tell which rule failed.
inline constexpr std::string_view kMcpEndpointRefused =
    "请使用 HTTPS 或本机 HTTP 地址，地址中不能包含凭据、查询参数或片段";

// A session.
inline constexpr std::string_view kMcpUnreachable = "无法连接 MCP 服务";
inline constexpr std::string_view kMcpSessionIdInvalid = "MCP 会话标识无效";
inline constexpr std::string_view kMcpVersionUnsupported = "MCP 协议版本不受支持";
inline constexpr std::string_view kMcpNoTools = "此 MCP 服务未提供工具";
inline constexpr std::string_view kMcpInitializeFailed = "MCP 初始化失败";
inline constexpr std::string_view kMcpInitializeRefused = "MCP 服务拒绝初始化";
inline constexpr std::string_view kMcpCursorInvalid = "MCP 分页标识无效";
inline constexpr std::string_view kMcpToolNameInvalid = "MCP 工具名无效";
inline constexpr std::string_view kMcpToolArgumentsInvalid = "MCP 工具参数无效";
inline constexpr std::string_view kMcpListUnreachable = "无法读取 MCP 工具列表";
// The only text here with a code prefix before the colon; tests match the whole string, prefix
// included.
inline constexpr std::string_view kMcpCallUnconfirmed = "UNKNOWN: MCP 服务可能已执行此操作，请核对结果后再试。";
inline constexpr std::string_view kMcpFormatUnsupported = "MCP 服务返回了不支持的格式";
inline constexpr std::string_view kMcpReplyTooLarge = "MCP 返回内容过大";
inline constexpr std::string_view kMcpReplyInterrupted = "MCP 响应中断";
inline constexpr std::string_view kMcpJsonInvalid = "MCP JSON 无效";
inline constexpr std::string_view kMcpIdMismatch = "MCP 响应编号不匹配";
inline constexpr std::string_view kMcpEventInvalid = "MCP 事件格式无效";
inline constexpr std::string_view kMcpStreamWithoutReply = "MCP 事件流未返回本次请求的结果";
inline constexpr std::string_view kMcpProtocolInvalid = "MCP 响应协议无效";
inline constexpr std::string_view kMcpResultMissing = "MCP 响应缺少结果";
inline constexpr std::string_view kMcpListingMissing = "MCP 服务未返回工具清单";
// This and kMcpListingTooLarge both ask for paging on the server side, one for too many tools on a
// page and one for too many bytes, so only the wording before the comma tells them apart.
inline constexpr std::string_view kMcpTooManyTools = "单页工具过多，请在 MCP 服务端启用分页";
// Differs from kMcpToolNameInvalid by one character, which lets a test tell a bad name in a
// listing from a bad name in a call.
inline constexpr std::string_view kMcpListedNameInvalid = "MCP 工具名称无效";
inline constexpr std::string_view kMcpListedSchemaMissing = "MCP 工具缺少参数定义";
inline constexpr std::string_view kMcpListingTooLarge = "单页工具清单过大，请在 MCP 服务端启用分页";
inline constexpr std::string_view kMcpToolFailed = "MCP 工具返回错误";
// Ends with a full stop, unlike most texts in this group, and the comparison includes it.
inline constexpr std::string_view kMcpNonTextOutput = "服务返回了非文本内容，当前客户端仅展示文本和结构化结果。";

// The run's stops.
inline constexpr std::string_view kRunStopped = "已停止本轮对话";
// A stopped run and a run that timed out get different texts, so a test can tell which way a run
// ended.
inline constexpr std::string_view kRunTimedOut = "本轮对话已超时";

// The servers of a workspace.
inline constexpr std::string_view kMcpServerNameInvalid = "请输入有效的服务名称";
// One text covers a duplicate name, a duplicate address and the cap of 16 servers, so the reply
// alone cannot tell which case happened.
inline constexpr std::string_view kMcpServerTaken = "服务名称或地址已添加，或已达 16 项上限";
inline constexpr std::string_view kMcpServerGone = "此 MCP 服务已移除或尚未连接";
// Names the argument field itself, server, rather than describing it in the user's language.
inline constexpr std::string_view kServerFieldInvalid = "字段 server 为空或过长";

}  // namespace quarvel::test::texts
