/*
 * Reads the signed-in session for account commands without changing it. Each accessor takes the
 * slot lock once, so its freshness test and the values it returns come from the same moment.
 */
#include "auth/require_session.hpp"

#include "auth/session_age.hpp"

namespace quarvel {
namespace {

std::unexpected<std::string> signed_out() { return fail(std::string(kSignInRequired)); }

// Fresh means a matching accessId and a confirmation under kSessionFreshFor whole seconds old: 299
// s passes and 300 s fails. A session never confirmed is never fresh.
bool is_fresh(const AuthState& auth, const SessionSlot& slot, std::string_view access_id) {
  return slot.store && slot.store->access_id == access_id && slot.verified_at &&
         whole_seconds_since(auth.clock, *slot.verified_at) < kSessionFreshFor;
}

}  // namespace

Result<std::shared_ptr<AccountStore>> require_session(const AuthState& auth, std::string_view access_id) {
  auto slot = auth.slot.lock();
  if (!slot || !is_fresh(auth, **slot, access_id)) return signed_out();
  return (*slot)->store;
}

Result<std::optional<std::string>> session_cookie(const AuthState& auth, std::string_view access_id) {
  auto slot = auth.slot.lock();
  if (!slot || !is_fresh(auth, **slot, access_id)) return signed_out();
  return (*slot)->cookie;
}

Result<SessionCookie> session_cookie_and_generation(const AuthState& auth, std::string_view access_id) {
  auto slot = auth.slot.lock();
  if (!slot || !is_fresh(auth, **slot, access_id)) return signed_out();
  return SessionCookie{(*slot)->cookie, (*slot)->generation};
}

Result<bool> session_needs_renewal(const AuthState& auth, std::string_view access_id) {
  auto slot = auth.slot.lock();
  if (!slot) return signed_out();
  const SessionSlot& session = **slot;
  if (!session.store || session.store->access_id != access_id) return signed_out();
  // Unlike is_fresh, this needs only a matching store: a session 400 s old still answers true, so
  // renew_access can bring it back.
  return !session.verified_at || whole_seconds_since(auth.clock, *session.verified_at) >= kSessionRenewAfter;
}

}  // namespace quarvel
