/*
 * Renews a session whose last confirmation has reached the renewal age by asking the account
 * service again, then reinstalls the account store through open_account_store. The age check runs
 * once without the account-operation lock, so fresh sessions cost nothing, and again under it, so
 * concurrent callers send one request. The cookie, user id and generation are copied under the
 * slot lock, and that lock is released before the network call. The generation lets end_rejected
 * and open_account_store tell whether a sign-out or reset happened meanwhile.
 */
#include "auth/renew_access.hpp"

#include "auth/require_session.hpp"
#include "auth/reset_session.hpp"
#include "auth/service_request.hpp"
#include "auth/open_account_store.hpp"

namespace quarvel {
namespace {

constexpr auto kRenewTimeout = std::chrono::seconds(15);

// A missing slot and a mismatched accessId both get this one kSignInRequired text, so callers
// cannot tell them apart.
std::unexpected<std::string> signed_out() { return fail(std::string(kSignInRequired)); }

// Values copied out of the slot so the request can run without holding the slot lock.
struct SessionCopy {
  std::string cookie;
  std::string user_id;
  std::uint64_t generation = 0;
};

// A session without a cookie could never be renewed again: it ends here.
Result<SessionCopy> copy_session(AuthState& auth, std::string_view access_id) {
  auto slot = auth.slot.lock();
  if (!slot) return signed_out();
  SessionSlot& session = **slot;
  if (!session.store || session.store->access_id != access_id) return signed_out();
  if (!session.cookie) {
    clear_session(session);
    ++session.generation;
    return signed_out();
  }
  return SessionCopy{*session.cookie, session.store->user_id, session.generation};
}

// A reply confirms only when success is literally true, passwordAction is missing or null, and
// user.id is a string equal byte for byte to the user id held before the request; any other shape
// counts as a rejection, not as a transient error.
bool confirms(const Json& reply, const std::string& user_id) {
  if (!reply.is_object()) return false;
  auto success = reply.find("success");
  if (success == reply.end() || !success->is_boolean() || !success->get<bool>()) return false;
  auto action = reply.find("passwordAction");
  if (action != reply.end() && !action->is_null()) return false;
  auto user = reply.find("user");
  if (user == reply.end() || !user->is_object()) return false;
  auto id = user->find("id");
  return id != user->end() && id->is_string() && id->get_ref<const std::string&>() == user_id;
}

// The service refused the session: end it, unless a sign-out or reset already moved on.
Status end_rejected(AuthState& auth, std::uint64_t generation) {
  auto slot = auth.slot.lock();
  if (!slot) return signed_out();
  if ((*slot)->generation == generation) {
    clear_session(**slot);
    ++(*slot)->generation;
  }
  return signed_out();
}

}  // namespace

Status renew_access(AuthState& auth, std::string_view access_id) {
  auto due = session_needs_renewal(auth, access_id);
  if (!due) return fail(due.error());
  if (!*due) return {};

  auto operation = auth.account_operation.lock();
  if (!operation) return signed_out();
  // Another caller may have renewed while this one waited for the lock.
  due = session_needs_renewal(auth, access_id);
  if (!due) return fail(due.error());
  if (!*due) return {};

  auto session = copy_session(auth, access_id);
  if (!session) return fail(session.error());

  auto reply = service_request(auth, ServiceMethod::get, "/auth/session", std::nullopt, session->cookie, kRenewTimeout);
  if (!reply) {
    // Only a 401, which service_request marks with the AUTH_REQUIRED prefix, ends the session; a
    // time-out, an unreachable service or another status leaves it in place for a later retry.
    if (reply.error().starts_with("AUTH_REQUIRED:")) return end_rejected(auth, session->generation);
    return fail(reply.error());
  }
  if (!confirms(reply->value, session->user_id)) return end_rejected(auth, session->generation);

  auto opened = open_account_store(auth, reply->value, std::move(reply->cookie), session->generation);
  if (!opened) return fail(opened.error());
  // Reading the session back proves that a fresh session now exists under this accessId; if the
  // slot holds another one, the caller gets kSignInRequired.
  auto fresh = require_session(auth, access_id);
  if (!fresh) return fail(fresh.error());
  return {};
}

}  // namespace quarvel
