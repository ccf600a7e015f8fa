#pragma once
// Addresses on the maker's services for callers that build their own requests.
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/result.hpp"
#include "common/url.hpp"

namespace quarvel {

inline constexpr std::string_view kWorkspaceUrlInvalid = "工作空间地址无效";
inline constexpr std::string_view kCrossSiteRefused = "不允许跨站连接";

enum class ServiceOrigin { account_service, web, model_gateway };

// `path` resolved as a URL reference against the service base (or the maker's web origin, or
// the model gateway's base). A result on any other origin (scheme, host, port) is refused.
// The gateway's base must pass the account service base's rule (https, or http on the local
// host), since the session cookie travels to it; else kWorkspaceUrlInvalid. No I/O.
Result<Url> service_url(const AuthState& auth, std::string_view path,
                        ServiceOrigin origin = ServiceOrigin::account_service);

// The maker's web origin, an https origin with the path "/".
Result<Url> web_origin();

// The maker's media host, an https origin (scheme and host). The error text is technical.
Result<Url> media_origin();

// The model gateway's base address, checked as above.
Result<Url> model_gateway_base();

}  // namespace quarvel
