#pragma once
// `auth_login`: one sign-in request to the account service, by SMS code, by password,
// by password recovery, or completing a pending password step.
#include <cstddef>
#include <optional>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

// The compact JSON text of a sign-in body may be this long.
inline constexpr std::size_t kSignInBodyLimit = 4096;

// "/auth/login" for "sms", "/auth/password/login" for "password", "/auth/password/recovery"
// for "recover", "/auth/password/complete" for "complete"; nullopt for any other action.
std::optional<std::string_view> sign_in_path(std::string_view action);

// Checks the action and the body's size, then under the account-operation lock: refuses
// while a session is established, records `remember` (clearing the remembered copy and the
// warning), removes a stored credential when `remember` is off (before anything is sent),
// POSTs the body with the cookie the slot holds (the one a pending password step left), and
// hands the reply to open_account_store, which also stores the new cookie when remembered.
// The body itself is forwarded unchecked. Blocks: run it on the blocking pool.
Result<Json> sign_in(AuthState& auth, std::string_view action, const Json& body, bool remember);

}  // namespace quarvel
