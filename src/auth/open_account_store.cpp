/*
 * Turns an account-service reply into the signed-in session, all under the slot lock. The slot's
 * generation must still match the caller's, the reply's user id must pass the checks, and a cookie
 * must be held before a store is built or kept. member and confirmed_user_id read the reply
 * without failing on a missing or mistyped field. remember_cookie writes the cookie to the
 * credential store only when it differs from what was stored.
 */
#include "auth/open_account_store.hpp"

#include <system_error>

#include "auth/account_key.hpp"
#include "auth/auth_status_reply.hpp"
#include "auth/reset_session.hpp"
#include "auth/service_request.hpp"
#include "store/build_account_store.hpp"

namespace quarvel {
namespace {

const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  // A non-object gives the shared null value, so member(member(reply, "user"), "id") on a reply
  // without "user" is simply null.
  if (!object.is_object()) return null_value;
  auto found = object.find(key);
  return found == object.end() ? null_value : *found;
}

// The confirmed user's id, when it is one the account folders can be named after.
std::optional<std::string> confirmed_user_id(const Json& reply) {
  const Json& id = member(member(reply, "user"), "id");
  if (!id.is_string()) return std::nullopt;
  const auto& text = id.get_ref<const std::string&>();
  // An empty id, or one longer than 200 bytes, gives no user.
  if (text.empty() || text.size() > kMaxUserIdBytes) return std::nullopt;
  return text;
}

void remember_cookie(const AuthState& auth, SessionSlot& slot) {
  // The write is skipped when remembering is off, no cookie is held, or the cookie equals the one
  // already stored, so repeated confirmations do not rewrite it.
  if (!slot.remember || !slot.cookie || slot.cookie == slot.stored) return;
  if (auth.credentials.write(*slot.cookie)) {
    slot.stored = slot.cookie;
  } else {
    // A refused write keeps the session but turns remembering off and sets the warning the status
    // object carries.
    slot.remember = false;
    slot.warning = std::string(kRememberRefusedWarning);
  }
}

}  // namespace

Result<Json> open_account_store(AuthState& auth, const Json& reply, std::optional<std::string> new_cookie,
                                std::uint64_t generation) {
  auto locked = auth.slot.lock();
  // A lock that cannot be taken reads as signed out.
  if (!locked) return fail(std::string(kSignInRequired));
  SessionSlot& slot = **locked;
  if (slot.generation != generation) return fail(std::string(kSignInRequired));

  // A reply without a new cookie keeps the slot's earlier cookie.
  if (new_cookie) slot.cookie = std::move(new_cookie);
  slot.password_action = member(reply, "passwordAction");
  auto user_id = confirmed_user_id(reply);
  if (!slot.password_action.is_null() || !user_id) {
    clear_session(slot);
    return auth_status_reply(auth, slot);
  }
  // A set cookie that was refused (a CR in it, say) leaves a session nothing can renew.
  if (!slot.cookie) {
    clear_session(slot);
    return fail(std::string(kServiceReplyMalformed));
  }

  // The same user keeps the existing store. A different user, or none yet, clears the session
  // first and then builds a new store under the account_key folder.
  if (!slot.store || slot.store->user_id != *user_id) {
    clear_session(slot);
    const AccountOpening opening{auth.profile_dir, auth.files_dir, account_key(auth.service_base.text(), *user_id),
                                 *user_id};
    auto store = build_account_store(opening, auth.clock);
    // A failed build returns after clear_session has already run on the slot.
    if (!store) return fail(store.error());
    slot.store = std::move(*store);
  }
  slot.user = member(reply, "user");
  // The confirmation time is taken from the monotonic clock of AuthState, which tests replace.
  slot.verified_at = auth.clock.monotonic_now();
  remember_cookie(auth, slot);
  return auth_status_reply(auth, slot);
}

}  // namespace quarvel
