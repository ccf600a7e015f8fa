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

}  // namespace quarvel
