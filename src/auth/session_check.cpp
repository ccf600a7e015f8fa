/*
 * Runs the start-up session check under the account-operation lock. It restores the remembered
 * cookie once per process, copies the cookie and generation out of the slot, releases the slot
 * lock, then asks the service about the cookie. Without a cookie the answer comes from
 * auth_status_reply with no request. Timing marks go to an optional callback built from the
 * environment.
 */
#include "auth/session_check.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "auth/auth_status_reply.hpp"
#include "auth/open_account_store.hpp"
#include "auth/reset_session.hpp"
#include "auth/service_reply.hpp"
#include "auth/service_request.hpp"
#include "auth/sign_in_texts.hpp"

namespace quarvel {
namespace {

constexpr std::chrono::seconds kSessionCheckTimeout{15};

// Caller holds the slot lock. A credential that is not a session cookie is left where it is.
void restore_stored_cookie(const AuthState& auth, SessionSlot& slot) {
  auto stored = auth.credentials.read();
  if (!stored) {
    slot.warning = std::string(kStoredSessionUnreadable);
    return;
  }
  // An empty store, or a value not in session-cookie form, is ignored silently, unlike an
  // unreadable store. Either way the caller has already set `restored`, so the store is not read
  // again.
  if (!*stored || !is_session_cookie_text(**stored)) return;
  slot.stored = **stored;
  slot.cookie = std::move(**stored);
  slot.remember = true;
}

// Reports the milliseconds elapsed since construction at each mark; with an empty callback every
// mark does nothing. It holds references, so the clock and the callback must outlive it.
class Stopwatch {
 public:
  Stopwatch(const Clock& clock, const TimingLines& timing)
      : clock_(clock), timing_(timing), started_(clock.monotonic_now()) {
    if (timing_) timing_("session:start");
  }
  void mark(std::string_view name) const {
    if (!timing_) return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.monotonic_now() - started_);
    timing_("session:" + std::string(name) + "_ms=" + std::to_string(elapsed.count()));
  }

 private:
  const Clock& clock_;
  const TimingLines& timing_;
  const std::chrono::steady_clock::time_point started_;
};

}  // namespace

TimingLines timing_lines_from_environment() {
  if (std::getenv("QUARVEL_PERF_OUTPUT") == nullptr) return {};
  return [](std::string_view line) {
    std::string text(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), stderr);
  };
}

Result<Json> check_session(AuthState& auth, const TimingLines& timing) {
  const Stopwatch stopwatch(auth.clock, timing);
  auto operation = auth.account_operation.lock();
  if (!operation) return fail(std::string(kSignInRequired));

  std::string cookie;
  std::uint64_t generation = 0;
  {
    auto slot = auth.slot.lock();
    if (!slot) return fail(std::string(kSignInRequired));
    SessionSlot& session = **slot;
    if (!session.restored) {
      session.restored = true;
      restore_stored_cookie(auth, session);
    }
    if (!session.cookie) return auth_status_reply(auth, session);
    cookie = *session.cookie;
    // This generation travels with the reply to open_account_store, tying the reply to the session
    // that was current when the request left.
    generation = session.generation;
  }
  stopwatch.mark("credentials_ready");

  auto reply = service_request(auth, ServiceMethod::get, "/auth/session", std::nullopt, cookie, kSessionCheckTimeout);
  stopwatch.mark("server_ready");
  if (!reply) {
    // Unlike renew_access, every request failure clears the session here, a time-out as much as a
    // 401.
    reset_session(auth);
    return fail(reply.error());
  }
  return open_account_store(auth, reply->value, std::move(reply->cookie), generation);
}

}  // namespace quarvel
