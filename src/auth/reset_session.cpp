#include "auth/reset_session.hpp"

#include <mutex>

namespace quarvel {

void clear_session(SessionSlot& slot) {
  slot.store.reset();
  slot.user = nullptr;
  slot.verified_at.reset();
}

void reset_session(AuthState& auth) {
  std::lock_guard lock(auth.slot_mutex);
  clear_session(auth.slot);
  ++auth.slot.generation;
}

}  // namespace quarvel
