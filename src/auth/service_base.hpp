#pragma once
// The account service's base address as the set-up step accepts it.
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace quarvel {

inline constexpr std::string_view kServiceBaseInvalid = "账户服务地址无效";
inline constexpr std::string_view kServiceBaseInsecure = "账户服务必须使用 HTTPS，开发时仅允许本机 HTTP";

// An https origin, or an http one on "localhost", "127.0.0.1" or "[::1]" (any port); no
// user name, password, query or fragment; the path exactly "/". Text that is no URL
// fails with kServiceBaseInvalid, any other refusal with kServiceBaseInsecure.
Result<Url> check_service_base(std::string_view text);

}  // namespace quarvel
