#pragma once
// Addresses on the maker's services for callers that build their own requests.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace quarvel {

inline constexpr std::string_view kWorkspaceUrlInvalid = "工作空间地址无效";
inline constexpr std::string_view kCrossSiteRefused = "不允许跨站连接";

enum class ServiceOrigin { account_service, web };

// `path` resolved as a URL reference against the service base (or the maker's web origin).
// A result on any other origin (scheme, host, port) is refused. No I/O.
Result<Url> service_url(const AuthState& auth, std::string_view path,
                        ServiceOrigin origin = ServiceOrigin::account_service);

// The maker's web origin, an https origin with the path "/".
Result<Url> web_origin();

// The maker's media host, an https origin (scheme and host). The error text is technical.
Result<Url> media_origin();

}  // namespace quarvel
