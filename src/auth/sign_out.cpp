/*
 * Ends the session in two stages. Under the slot lock the local state is reset and the cookie
 * taken out; with the lock released, the system credential is removed and the service is told. The
 * local sign-out stands even when the later steps fail.
 */
#include "auth/sign_out.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "auth/reset_session.hpp"
#include "auth/service_request.hpp"
#include "auth/sign_in_texts.hpp"

namespace quarvel {
namespace {

constexpr std::chrono::seconds kSignOutTimeout{8};

}  // namespace

Status sign_out(AuthState& auth) {
  std::optional<std::string> cookie;
  {
    auto slot = auth.slot.lock();
    if (!slot) return fail(std::string(kSignInRequired));
    SessionSlot& session = **slot;
    clear_session(session);
    // Advanced on every sign-out, so a generation read before this point no longer matches.
    ++session.generation;
    session.password_action = nullptr;
    session.remember = false;
    session.stored.reset();
    session.restored = true;
    cookie = std::exchange(session.cookie, std::nullopt);
  }

  // Attempted before the logout request, but its failure is reported only after the service call
  // has been made.
  const auto removed = auth.credentials.remove();
  if (cookie) {
    // Signed out here whatever the service says.
    (void)service_request(auth, ServiceMethod::post, "/auth/logout", Json::object(), cookie, kSignOutTimeout);
  }
  if (!removed) return fail(std::string(kSignedOutCredentialKept));
  return {};
}

}  // namespace quarvel
