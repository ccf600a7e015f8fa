#pragma once
// The one place where a session is established: a reply of the account service that
// confirms a user becomes the signed-in AccountStore in the session slot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/auth_state.hpp"
#include "common/json.hpp"
#include "common/result.hpp"

namespace quarvel {

inline constexpr std::string_view kRememberRefusedWarning =
    "系统未允许保存登录状态，本次登录仍可使用；关闭后需重新登录";
inline constexpr std::size_t kMaxUserIdBytes = 200;

// `generation` is the slot's generation the caller read before it sent its request: when it
// has moved on since (a sign-out or reset), the reply is refused with kSignInRequired and
// nothing changes. Otherwise the new cookie (if any) and the reply's passwordAction are kept;
// a pending password step or a reply without a usable user id ends any session and still
// answers the status. A confirmed user without a session cookie, in the reply or in the
// slot, ends any session and fails with kServiceReplyMalformed: nothing could renew or use
// that session. A confirmed user that already holds the slot keeps its store (same
// accessId, same connection); another user's store replaces it. Then the user and the
// confirmation time are set, a remembered cookie is written to the credential store, and
// the status object is returned. Holds the slot lock throughout; blocks on disk work.
Result<Json> open_account_store(AuthState& auth, const Json& reply, std::optional<std::string> new_cookie,
                                std::uint64_t generation);

}  // namespace quarvel
