#include "auth/require_session.hpp"

#include <mutex>

namespace quarvel {
namespace {

class SteadySessionClock final : public SessionClock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
};

}  // namespace

const SessionClock& steady_session_clock() {
  static const SteadySessionClock clock;
  return clock;
}

Result<std::shared_ptr<AccountStore>> require_session(AuthState& auth, std::string_view access_id,
                                                      const SessionClock& clock) {
  std::lock_guard lock(auth.slot_mutex);
  const SessionSlot& slot = auth.slot;
  if (!slot.store || slot.store->access_id != access_id || !slot.verified_at) {
    return fail(std::string(kSignInRequired));
  }
  // Whole seconds; a clock that reads earlier than the confirmation counts as no time passed.
  auto now = clock.now();
  auto elapsed = now < *slot.verified_at
                     ? std::chrono::seconds{0}
                     : std::chrono::duration_cast<std::chrono::seconds>(now - *slot.verified_at);
  if (elapsed >= kSessionFreshFor) return fail(std::string(kSignInRequired));
  return slot.store;
}

}  // namespace quarvel
