#pragma once
// The workspace relay: forwards one checked request of the page to the account service,
// the maker's web origin or the media host, and streams the reply back on the call's
// channel as "headers", "chunk"... "end" events, or one "error" event.
//
// Thread: a thread of the blocking pool, held for the whole exchange (up to 24 at once).
// The reply is never held whole: each chunk of at most 32 KiB is sent as it arrives.
// Cancel: workspace_cancel sets the request's flag; it is seen before the reply head is
// used, before every chunk and before the end, and ends the request with "AbortError".
// A send or read already in progress is not interrupted.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/http_client.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "platform/channel.hpp"
#include "workspace/relay_request.hpp"
#include "workspace/requests.hpp"

namespace quarvel {

inline constexpr std::string_view kRelayAborted = "AbortError";
inline constexpr std::string_view kMediaAddressInvalid = "资源地址无效";
inline constexpr std::string_view kRelayBodyInvalid = "请求内容无效";
inline constexpr std::string_view kRelayBodyTooLarge = "文件超过 24 MiB，请缩小后重试";
inline constexpr std::string_view kRelayUnreachable = "无法连接Quarvel，请检查网络后重试";
inline constexpr std::string_view kRelayPageClosed = "页面已关闭";
inline constexpr std::string_view kRelayReadFailed = "连接中断；请刷新查看操作结果，不要重复提交";
inline constexpr std::string_view kRelayReplyTooLarge = "服务返回的资料过大，请在网页版下载原文件";

inline constexpr std::size_t kMaxRelayBodyBytes = 25'165'824;   // 24 MiB decoded
inline constexpr std::size_t kMaxRelayReplyBytes = 33'554'432;  // 32 MiB
inline constexpr std::size_t kRelayChunkBytes = 32'768;
inline constexpr std::chrono::seconds kRelayTimeout{180};

// "AbortError" when the flag is set; else the session gate's text, if it refuses.
Status check_request_cancelled(const CancelFlag& flag, const AuthState& auth, std::string_view access_id);

// The Cookie header (account service only, when there is a cookie), the Origin header for
// POST connectors/{any}/revoke, then the page's own headers in order.
void add_service_headers(HttpRequest& http, const WorkspaceRequest& request, Segments segments,
                         const std::optional<std::string>& cookie);

// Sends one event on the channel; false when the channel did not take it.
bool serialize_workspace_event(const Channel& channel, const Json& event);

// The whole relay of one request, from its checks to its last event. On failure the text
// was also sent as an "error" event (when the channel still took it), and the request's
// registration is gone. A 401 of the account service ends the session after the reply was
// relayed, but only the session the request was sent with.
Status relay_workspace_request(AuthState& auth, Requests& requests, std::string_view access_id,
                               const WorkspaceRequest& request, const Channel& channel);

}  // namespace quarvel
