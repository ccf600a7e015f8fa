#pragma once
// Reading the account service's replies: the session cookie it sets and the message
// of a refusal.
#include <optional>
#include <string>
#include <string_view>

#include "common/http_headers.hpp"
#include "common/json.hpp"

namespace quarvel {

// 10 to 4,095 bytes beginning with "sessionId=": the form a session cookie is kept in.
bool is_session_cookie_text(std::string_view text);

// The first "set-cookie" value, cut before its first ";", that is 10 to 4,095 bytes and
// begins with "sessionId="; values holding any byte but a tab or 0x20..0x7E are skipped.
std::optional<std::string> session_cookie_from(const HttpHeaders& headers);

// The reply's "message" when it is a string; its string elements joined by "；" when it is
// a list; else "请求失败（STATUS）".
std::string service_error_message(const Json& reply, int status);

}  // namespace quarvel
