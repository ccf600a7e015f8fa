/*
 * Runs one sign-in in a fixed order. The action word picks a service path, and the body's compact
 * text is bounded. Then, under the account-operation lock, begin_sign_in holds the slot lock only
 * long enough to refuse an established session and copy out the cookie and generation. When
 * remember is off, the stored credential is removed before any request. The POST runs without the
 * slot lock, and open_account_store receives the reply, its new cookie and the generation read at
 * the start.
 */
#include "auth/sign_in.hpp"

#include <chrono>
#include <string>

#include "auth/open_account_store.hpp"
#include "auth/service_request.hpp"
#include "auth/sign_in_texts.hpp"

namespace quarvel {
namespace {

// Bounds the sign-in POST; sign-out allows only 8 seconds.
constexpr std::chrono::seconds kSignInTimeout{15};

// What the request needs from the slot, copied out so the network call can run without holding the
// slot lock.
struct SignInStart {
  std::optional<std::string> cookie;
  std::uint64_t generation = 0;
};

// Under the slot lock: refuse while signed in, otherwise note the user's choice.
Result<SignInStart> begin_sign_in(AuthState& auth, bool remember) {
  auto slot = auth.slot.lock();
  // A failed slot lock gives kSignInRequired, the same text sign_in gives when the
  // account-operation lock fails.
  if (!slot) return fail(std::string(kSignInRequired));
  SessionSlot& session = **slot;
  // A store on the slot marks an established session, so the user must sign out first.
  if (session.store) return fail(std::string(kSignOutFirst));
  // Signing in makes the stored credential moot for this process.
  session.restored = true;
  session.remember = remember;
  // Without remember, the in-memory remembered copy goes now; sign_in removes the system
  // credential afterwards.
  if (!remember) session.stored.reset();
  session.warning.reset();
  return SignInStart{session.cookie, session.generation};
}

}  // namespace

// An unknown action yields nullopt, which sign_in turns into kSignInActionUnsupported before any
// lock is taken.
std::optional<std::string_view> sign_in_path(std::string_view action) {
  if (action == "sms") return "/auth/login";
  if (action == "password") return "/auth/password/login";
  if (action == "recover") return "/auth/password/recovery";
  if (action == "complete") return "/auth/password/complete";
  return std::nullopt;
}

Result<Json> sign_in(AuthState& auth, std::string_view action, const Json& body, bool remember) {
  auto path = sign_in_path(action);
  if (!path) return fail(std::string(kSignInActionUnsupported));
  // Measured in bytes of the compact text: a 4096-byte body passes and 4097 bytes fails, with
  // nothing locked or sent.
  if (write_json(body).size() > kSignInBodyLimit) return fail(std::string(kSignInBodyTooLong));

  // Held for the whole call, request included, so two sign-ins on this lock cannot interleave.
  auto operation = auth.account_operation.lock();
  if (!operation) return fail(std::string(kSignInRequired));
  auto start = begin_sign_in(auth, remember);
  if (!start) return fail(start.error());

  if (!remember) {
    // Done before sending: a failed removal stops the sign-in with nothing sent, though the slot
    // already records remember as off.
    if (auto removed = auth.credentials.remove(); !removed) return fail(std::string(kStoredSessionNotRemoved));
  }
  // Sends the cookie copied from the slot, which may be none.
  auto reply = service_request(auth, ServiceMethod::post, *path, body, start->cookie, kSignInTimeout);
  if (!reply) return fail(reply.error());
  return open_account_store(auth, reply->value, std::move(reply->cookie), start->generation);
}

}  // namespace quarvel
