/*
 * Ends the signed-in session under the slot lock, either unconditionally or only while the
 * accessId and generation a caller read still match. The generation advances each time a session
 * is cleared here.
 */
#include "auth/reset_session.hpp"

namespace quarvel {

void clear_session(SessionSlot& slot) {
  slot.store.reset();
  slot.user = nullptr;
  slot.verified_at.reset();
}

void reset_session(AuthState& auth) {
  auto slot = auth.slot.lock();
  if (!slot) return;
  clear_session(**slot);
  ++(*slot)->generation;
}

void reset_session_if_current(AuthState& auth, std::string_view access_id, std::uint64_t generation) {
  auto slot = auth.slot.lock();
  if (!slot) return;
  SessionSlot& session = **slot;
  if (!session.store || session.store->access_id != access_id || session.generation != generation) return;
  clear_session(session);
  ++session.generation;
}

}  // namespace quarvel
