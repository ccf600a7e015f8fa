#pragma once
// The MCP client's texts, as the model and the page read them. Texts produced before the
// operation request was sent tell that nothing ran on the server.
#include <string_view>

namespace quarvel::mcp_text {

// The endpoint.
inline constexpr std::string_view kEndpointTooLong = "服务地址过长";
inline constexpr std::string_view kEndpointIncomplete = "请输入完整的 MCP 服务地址";
inline constexpr std::string_view kEndpointRefused =
    "请使用 HTTPS 或本机 HTTP 地址，地址中不能包含凭据、查询参数或片段";

// Opening the session.
inline constexpr std::string_view kClientUnavailable = "无法连接 MCP";
inline constexpr std::string_view kUnreachable = "无法连接 MCP 服务";
inline constexpr std::string_view kConnectStatusPrefix = "MCP 连接失败（HTTP ";  // + status + "）"
inline constexpr std::string_view kSessionIdInvalid = "MCP 会话标识无效";
inline constexpr std::string_view kVersionUnsupported = "MCP 协议版本不受支持";
inline constexpr std::string_view kNoTools = "此 MCP 服务未提供工具";
inline constexpr std::string_view kInitializeFailed = "MCP 初始化失败";
inline constexpr std::string_view kInitializeRefused = "MCP 服务拒绝初始化";

// The operation's arguments.
inline constexpr std::string_view kCursorInvalid = "MCP 分页标识无效";
inline constexpr std::string_view kToolNameInvalid = "MCP 工具名无效";
inline constexpr std::string_view kToolArgumentsInvalid = "MCP 工具参数无效";

// The operation.
inline constexpr std::string_view kListUnreachable = "无法读取 MCP 工具列表";
inline constexpr std::string_view kStatusPrefix = "MCP 服务返回 HTTP ";  // + status
inline constexpr std::string_view kCallUnconfirmed = "UNKNOWN: MCP 服务可能已执行此操作，请核对结果后再试。";

// Reading a reply.
inline constexpr std::string_view kFormatUnsupported = "MCP 服务返回了不支持的格式";
inline constexpr std::string_view kReplyTooLarge = "MCP 返回内容过大";
inline constexpr std::string_view kReplyInterrupted = "MCP 响应中断";
inline constexpr std::string_view kJsonInvalid = "MCP JSON 无效";
inline constexpr std::string_view kIdMismatch = "MCP 响应编号不匹配";
inline constexpr std::string_view kEventInvalid = "MCP 事件格式无效";
inline constexpr std::string_view kStreamWithoutReply = "MCP 事件流未返回本次请求的结果";
inline constexpr std::string_view kProtocolInvalid = "MCP 响应协议无效";
inline constexpr std::string_view kErrorPrefix = "MCP 错误：";  // + the server's message
inline constexpr std::string_view kErrorWithoutMessage = "请求失败";
inline constexpr std::string_view kResultMissing = "MCP 响应缺少结果";

// The listing.
inline constexpr std::string_view kListingMissing = "MCP 服务未返回工具清单";
inline constexpr std::string_view kTooManyTools = "单页工具过多，请在 MCP 服务端启用分页";
inline constexpr std::string_view kListedNameInvalid = "MCP 工具名称无效";
inline constexpr std::string_view kListedSchemaMissing = "MCP 工具缺少参数定义";
inline constexpr std::string_view kListingTooLarge = "单页工具清单过大，请在 MCP 服务端启用分页";

// A call's result.
inline constexpr std::string_view kToolFailed = "MCP 工具返回错误";
inline constexpr std::string_view kNonTextOutput = "服务返回了非文本内容，当前客户端仅展示文本和结构化结果。";

}  // namespace quarvel::mcp_text
