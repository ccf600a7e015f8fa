#pragma once
// The account service's HTTP client: redirects never followed, 8 s to connect, 15 s for a
// whole call unless a call says otherwise, the program's user agent.
#include "common/http_client.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kServiceClientUnavailable = "无法初始化账户连接";

// Fails with kServiceClientUnavailable.
Result<HttpClient> make_service_client();

}  // namespace quarvel
