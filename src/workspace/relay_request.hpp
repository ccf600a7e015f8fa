#pragma once
// A request the page asks the relay to forward, and the checks it must pass before
// anything is registered or sent.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_headers.hpp"
#include "common/json.hpp"
#include "common/result.hpp"
#include "workspace/relay_routes.hpp"

namespace quarvel {

inline constexpr std::string_view kRelayAddressUnsupported = "不支持的工作空间地址";
inline constexpr std::string_view kRelayRouteRefused = "此操作不在桌面工作空间范围内";
inline constexpr std::string_view kRelayHeaderInvalid = "请求头无效";
inline constexpr std::string_view kRelayBodyTextTooLarge = "文件超过 24 MiB";

inline constexpr std::size_t kMaxRelayIdBytes = 100;
inline constexpr std::size_t kMaxRelayPathBytes = 4096;
inline constexpr std::size_t kMaxRelayHeaderValueBytes = 1024;
// Base64 text of a 24 MiB body, with room for its padding.
inline constexpr std::size_t kMaxRelayBodyTextBytes = 33'554'440;

using RelayHeaders = std::vector<std::pair<std::string, std::string>>;

struct WorkspaceRequest {
  std::string id;                   // the page's name for it; with the accessId, the key of workspace_cancel
  std::string path;                 // "/..." with an optional "?query"
  std::string method;               // compared as exact upper-case text
  RelayHeaders headers;             // in byte order of their names
  std::optional<std::string> body;  // Base64; none: no body
  RouteFlags flags;

  // `path` up to its first "?".
  std::string_view pathname() const;
};

// Reads the command's `request` argument: exactly the keys id, path, method, headers (an
// object of texts), body (a text or null), site, media and cloudChat (booleans), the first
// four required. The error names what is wrong, for the argument error of `command`.
Result<WorkspaceRequest> read_workspace_request(const Json& value, std::string_view command);

// The request's own checks, in order: id, path and pathname, route, body of a GET, method,
// headers, body size. The text of the first that fails.
Status check_workspace_request(const WorkspaceRequest& request);

// True when a header is not allowed: a name other than "accept", "content-type",
// "idempotency-key" and "last-event-id" (lower case only), or a value over 1,024 bytes or
// with CR or LF.
bool check_request_headers(const RelayHeaders& headers);

// The reply headers the page sees: the first value of content-type, content-length,
// content-disposition and retry-after, each only when present and made of visible ASCII
// and tabs.
Json copy_reply_headers(const HttpHeaders& headers);

}  // namespace quarvel
