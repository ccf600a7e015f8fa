#pragma once
// The captcha challenge and the SMS code that come before a code sign-in or a password
// reset. Neither touches the session.
#include <cstddef>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// The compact JSON text of a send-code body may be this long.
inline constexpr std::size_t kCodeRequestLimit = 16384;

// Exactly 11 ASCII digits.
bool is_phone_number(std::string_view phone);

// A phone of 11 digits and the purpose "login" or "reset-password" (else kPhoneInvalid,
// nothing sent); then GET "/auth/captcha/challenge?phone=...&purpose=..." without a cookie.
// Answers the service's reply unchanged. Blocks: run it on the blocking pool.
Result<Json> request_challenge(const AuthState& auth, std::string_view phone, std::string_view purpose);

// POSTs the body to "/auth/send-code" without a cookie, unless its compact text is longer
// than kCodeRequestLimit (kCodeRequestTooLong, nothing sent). The reply is not kept.
// Blocks: run it on the blocking pool.
Status send_sign_in_code(const AuthState& auth, const Json& body);

}  // namespace quarvel
